"""Python's db.get_file over every file of an archive against the same loop in C++.

    get_file_ratio.py CXX_LOOP ARCHIVE [REPETITIONS]

CXX_LOOP is the get_file_loop program built with the project. The two loops run interleaved,
REPETITIONS times (default 7); each run opens the archive afresh, reads every file once untimed
(faulting the mapped archive in, which otherwise costs more than the reads and would hide the
bindings' own cost), then times one more pass over every file in id order: wall time, and the
thread's CPU time, which a busy machine disturbs less. Prints each pair, then the median ratio
with its range. Goal: Python takes at most 1.5 times as long.

Then threads: the same reads split over 1, 2 and 4 threads of one database, over every file and
over the large files alone (LARGE bytes stored or more, whose reads release the GIL), each thread
count with a pool of its own started and warmed before the timing, the counts taken in turns in
each round. Prints the medians with their ranges, and each round's speed-up against one thread
in the same round, as a median with its range; and the load average before and after.
"""

import statistics
import subprocess
import sys
import threading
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


LARGE = 128 << 10
THREADS = (1, 2, 4)


def thread_scaling(archive, rounds):
    """The seconds of one pass by each thread count over every file and over the large files
    alone, `rounds` times: {(set name, threads): [seconds, ...]}; and each set's file count and
    bytes."""
    with tarnwick_dat.open(archive) as db:
        entries = list(db.entries())
        sets = {
            "every file": [e.id for e in entries],
            "large files alone": [e.id for e in entries if e.size >= LARGE],
        }
        sizes = {name: (len(ids), sum(len(db.get_file(i)) for i in ids))  # also the warm-up
                 for name, ids in sets.items()}
        pools = {n: ThreadPoolExecutor(max_workers=n) for n in THREADS}

        def one_pass(ids, threads):
            # The threads start together once all have their work: a thread that started reading
            # would hold the GIL while this one hands out the rest.
            start = threading.Barrier(threads + 1)

            def read(chunk):
                start.wait()
                return sum(len(db.get_file(file_id)) for file_id in chunk)

            futures = [pools[threads].submit(read, ids[k::threads]) for k in range(threads)]
            start.wait()
            began = time.perf_counter()
            total = sum(f.result() for f in futures)
            return time.perf_counter() - began, total

        times = {}
        try:
            for name, ids in sets.items():
                for n in THREADS:  # each pool's threads warmed on this set
                    one_pass(ids, n)
            for r in range(rounds):
                for name, ids in sets.items():
                    # Rotate which count goes first, so none always follows another.
                    for n in THREADS[r % len(THREADS):] + THREADS[:r % len(THREADS)]:
                        seconds, total = one_pass(ids, n)
                        if total != sizes[name][1]:
                            raise SystemExit(f"{n} threads read {total} bytes of {name}, "
                                             f"not {sizes[name][1]}")
                        times.setdefault((name, n), []).append(seconds)
        finally:
            for pool in pools.values():
                pool.shutdown()
    return times, sizes


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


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

    # Scaling: 1, 2 and 4 threads of one database, in turns.
    load = load_average()
    times, sizes = thread_scaling(archive, max(3, repetitions))
    print(f"Threads reading one database, {max(3, repetitions)} rounds, load average {load} "
          f"before, {load_average()} after:")
    for name, (files, total) in sizes.items():
        line = f"  {name} ({files} files, {total / 2**20:.0f} MiB):"
        for n in THREADS:
            ms = [t * 1e3 for t in times[(name, n)]]
            line += (f" {n} thread{'s' if n > 1 else ''} {statistics.median(ms):.1f} ms "
                     f"({min(ms):.1f}-{max(ms):.1f}),")
        for n in THREADS[1:]:
            speed_ups = [one / many for one, many in zip(times[(name, 1)], times[(name, n)])]
            line += (f" speed-up {n} {statistics.median(speed_ups):.2f}x "
                     f"({min(speed_ups):.2f}-{max(speed_ups):.2f}),")
        print(line.rstrip(","))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
