"""Python's db.get_file over every file of an archive against the same loop in C++.

    get_file_ratio.py CXX_LOOP ARCHIVE [REPETITIONS]

CXX_LOOP is the get_file_loop program built with the project. The two loops run interleaved,
REPETITIONS times (default 7); each run opens the archive afresh, reads every file once untimed
(faulting the mapped archive in, which otherwise costs more than the reads and would hide the
bindings' own cost), then times one more pass over every file in id order: wall time, and the
thread's CPU time, which a busy machine disturbs less. Prints each pair, then the median ratio
with its range. Goal: Python takes at most 1.5 times as long.
"""

import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import tarnwick_dat

GOAL = 1.5


def python_loop(archive):
    with tarnwick_dat.open(archive) as db:
        ids = [entry.id for entry in db.entries()]
        for file_id in ids:  # warm-up
            db.get_file(file_id)
        total = 0
        cpu_start = time.thread_time()
        start = time.perf_counter()
        for file_id in ids:
            total += len(db.get_file(file_id))
        elapsed = time.perf_counter() - start
        cpu = time.thread_time() - cpu_start
    return elapsed, cpu, len(ids), total


def threaded_loop(archive, threads):
    """The same reads split over `threads` threads of one database (the GIL is released while
    each file is read)."""
    with tarnwick_dat.open(archive) as db:
        ids = [entry.id for entry in db.entries()]
        chunks = [ids[k::threads] for k in range(threads)]
        for file_id in ids:  # warm-up
            db.get_file(file_id)

        def read(chunk):
            return sum(len(db.get_file(file_id)) for file_id in chunk)

        with ThreadPoolExecutor(max_workers=threads) as pool:
            start = time.perf_counter()
            total = sum(pool.map(read, chunks))
            elapsed = time.perf_counter() - start
    return elapsed, len(ids), total


def cxx_loop(program, archive):
    # Checked reads, as db.get_file reads by default, so the figure is what the bindings add.
    out = subprocess.run(
        [program, archive, "1", "--checked"], check=True, capture_output=True, text=True
    )
    seconds, cpu, files, total, failures = out.stdout.split()
    if int(failures):
        raise SystemExit(f"get_file_loop: {failures} files failed")
    return float(seconds), float(cpu), int(files), int(total)


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    program, archive = argv[1], argv[2]
    repetitions = int(argv[3]) if len(argv) == 4 else 7
    runs = []
    for r in range(repetitions):
        # Alternate which side goes first, so neither always follows the other.
        if r % 2 == 0:
            c, p = cxx_loop(program, archive), python_loop(archive)
        else:
            p, c = python_loop(archive), cxx_loop(program, archive)
        if c[2:] != p[2:]:
            raise SystemExit(f"the loops disagree: C++ {c[2:]} Python {p[2:]}")
        runs.append((c, p))
        print(f"  run {r + 1}: wall C++ {c[0] * 1e3:7.1f} ms Python {p[0] * 1e3:7.1f} ms "
              f"ratio {p[0] / c[0]:.3f}   cpu C++ {c[1] * 1e3:7.1f} ms Python "
              f"{p[1] * 1e3:7.1f} ms ratio {p[1] / c[1]:.3f}")
    files, total = runs[0][0][2], runs[0][0][3]
    print(f"Python db.get_file, every file ({files} files, {total / 2**20:.0f} MiB), "
          f"{repetitions} interleaved runs:")
    verdict = None
    for index, name in ((0, "wall"), (1, "cpu")):
        cxx = [c[index] for c, _ in runs]
        py = [p[index] for _, p in runs]
        ratios = [p[index] / c[index] for c, p in runs]
        ratio = statistics.median(ratios)
        verdict = verdict if verdict is not None else ratio
        print(f"  {name:4}: C++ median {statistics.median(cxx) * 1e3:.1f} ms "
              f"(range {min(cxx) * 1e3:.1f}-{max(cxx) * 1e3:.1f}), Python median "
              f"{statistics.median(py) * 1e3:.1f} ms (range {min(py) * 1e3:.1f}-"
              f"{max(py) * 1e3:.1f}); ratio median {ratio:.3f} "
              f"(range {min(ratios):.3f}-{max(ratios):.3f})")
    print(f"  target: wall-time ratio <= {GOAL}: {'pass' if verdict <= GOAL else 'FAIL'}")

    # Scaling: one thread against two, interleaved, three times each.
    single, double = [], []
    for _ in range(3):
        single.append(threaded_loop(archive, 1)[0])
        double.append(threaded_loop(archive, 2)[0])
    print(f"  threads: 1 thread median {statistics.median(single) * 1e3:.1f} ms, "
          f"2 threads median {statistics.median(double) * 1e3:.1f} ms, speed-up "
          f"{statistics.median(single) / statistics.median(double):.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
