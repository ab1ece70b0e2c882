#!/usr/bin/python3
"""Times the writer's commands against the machine's own yardsticks, interleaved.

    scripts/bench_writer.py TOOL ARCHIVE WORK [--rounds N] [--skip-create]

1. `tarnwick-dat create` from an extracted tree of ARCHIVE against `tar -cf` of the same tree,
   both writing a new file into WORK (the same disk), the outputs removed and dirty pages
   flushed (untimed) before each command. create flushes its archive to stable storage before
   renaming it into place (an archive that replaces another must not be lost to a power cut),
   tar does not: `tar -cf` then `sync FILE` is shown as well. Wall clock is the goal's measure
   (on an idle machine); the CPU time (user + system) of each command is shown too, the measure
   that a loaded machine disturbs least. tar's own write-back happens after it exits, in the
   kernel's threads, and is in neither of its figures (`sync FILE` writes it back in the sync
   process: the third line); create's flush is in both of its figures.
2. One `tarnwick-dat add` of a small file to a copy of ARCHIVE against `cat` of the archive to
   /dev/null, process start and open included, from the page cache:
   - with an empty free list: the same new file added to the same archive each time, the copy
     put back as it was after each add (the bytes the add changed inside the old length written
     back, found once by comparing with ARCHIVE, and the file cut to its old length; checked
     once by digest), untimed;
   - with a non-empty free list: the same file replaced again and again (each add frees the
     chain and the nodes the previous one wrote), so the editor walks every chain to make sure
     that no free block is in one.

The extracted tree is kept in WORK/tree between runs (writing 200,000 files takes minutes).
Prints each command's median, minimum and maximum wall time, the ratio of the medians with the
spread of the per-round ratios, and the load average before and after.
"""
import argparse
import hashlib
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

HEADER_OFFSET, HEADER_SIZE = 320, 80


def timed(argv):
    """Runs argv with output to /dev/null; returns (seconds, exit status, standard error)."""
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        proc = subprocess.run(argv, stdout=null, stderr=subprocess.PIPE, check=False)
        elapsed = time.perf_counter() - start
    return elapsed, proc.returncode, proc.stderr.decode(errors="replace")


def must(argv, seconds_status_err):
    seconds, status, err = seconds_status_err
    if status != 0:
        sys.exit(f"bench_writer: {' '.join(argv)} exited {status}: {err}")
    return seconds


def report(title, yardstick, mine, times, goal):
    """Prints the medians, the ratio and its spread; `times` maps a name to its list."""
    print(title)
    for name, values in times.items():
        print(f"  {name:<34} median {statistics.median(values):.3f} s  "
              f"(min {min(values):.3f}, max {max(values):.3f})")
    ratios = [m / y for m, y in zip(times[mine], times[yardstick])]
    ratio = statistics.median(times[mine]) / statistics.median(times[yardstick])
    verdict = "pass" if ratio <= goal else "FAIL"
    print(f"  {mine} / {yardstick}: {ratio:.2f}x  (per round {min(ratios):.2f}-{max(ratios):.2f})"
          f"  goal <= {goal}: {verdict}")


def children_cpu():
    """The user + system seconds of every child waited for so far."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def bench_create(tool, archive, work, rounds):
    tree = os.path.join(work, "tree")
    if not os.path.exists(os.path.join(work, "tree.complete")):
        shutil.rmtree(tree, ignore_errors=True)
        print(f"bench_writer: extracting {archive} to {tree} (once)", file=sys.stderr)
        subprocess.run([tool, "-a", archive, "extract", "-q", "-C", tree], check=True)
        open(os.path.join(work, "tree.complete"), "w").close()
    out_dat = os.path.join(work, "created.dat")
    out_tar = os.path.join(work, "created.tar")
    create = [tool, "create", out_dat, "-C", tree, "-q"]
    tar = ["tar", "-cf", out_tar, "-C", tree, "."]

    def fresh():
        for path in (out_dat, out_tar):
            if os.path.exists(path):
                os.remove(path)
        os.sync()

    # Warm the tree into the page cache, and check create's result once.
    must(tar, timed(tar))
    fresh()
    must(create, timed(create))
    _, status, err = timed([tool, "diff", "-q", archive, out_dat])
    if status != 0:
        sys.exit(f"bench_writer: the created archive differs from {archive} ({status}): {err}")

    times = {"tar -cf": [], "tar -cf, then sync FILE": [], "tarnwick-dat create": []}
    cpu = {"tar -cf": [], "tar -cf, then sync FILE": [], "tarnwick-dat create": []}
    for round_index in range(rounds):
        order = ["tar", "tar+sync", "create"]
        if round_index % 2:
            order.reverse()
        for name in order:
            fresh()
            used = children_cpu()
            if name == "create":
                times["tarnwick-dat create"].append(must(create, timed(create)))
                cpu["tarnwick-dat create"].append(children_cpu() - used)
            elif name == "tar":
                times["tar -cf"].append(must(tar, timed(tar)))
                cpu["tar -cf"].append(children_cpu() - used)
            else:
                start = time.perf_counter()
                must(tar, timed(tar))
                must(["sync"], timed(["sync", out_tar]))
                times["tar -cf, then sync FILE"].append(time.perf_counter() - start)
                cpu["tar -cf, then sync FILE"].append(children_cpu() - used)
    fresh()
    size = sum(os.path.getsize(os.path.join(tree, n)) for n in os.listdir(tree))
    report(f"create: {rounds} interleaved rounds, a tree of {len(os.listdir(tree))} files, "
           f"{size / 2**30:.2f} GiB", "tar -cf", "tarnwick-dat create", times, 1.0)
    synced = [c / t for c, t in zip(times["tarnwick-dat create"], times["tar -cf, then sync FILE"])]
    print(f"  tarnwick-dat create / tar -cf then sync: "
          f"{statistics.median(times['tarnwick-dat create']) / statistics.median(times['tar -cf, then sync FILE']):.2f}x"
          f"  (per round {min(synced):.2f}-{max(synced):.2f})")
    report("create, CPU time (user + system) in the same rounds", "tar -cf", "tarnwick-dat create",
           cpu, 1.0)


def interleave_with_cat(cat, name, argv, rounds, after_add=None):
    """Times `cat` and `argv` in turns, the order rotating each round; `after_add` (untimed)
    runs after each run of `argv`. Returns the times by name, `cat`'s as "cat ARCHIVE"."""
    times = {"cat ARCHIVE": [], name: []}
    for round_index in range(rounds):
        order = [(cat, "cat ARCHIVE"), (argv, name)]
        if round_index % 2:
            order.reverse()
        for command, key in order:
            times[key].append(must(command, timed(command)))
            if command is argv and after_add is not None:
                after_add()
    return times


def bench_add(tool, archive, work, rounds):
    copy = os.path.join(work, "add.dat")
    shutil.copyfile(archive, copy)
    small = os.path.join(work, "small")
    os.makedirs(small, exist_ok=True)
    cat = ["cat", copy]
    with open(copy, "rb") as f:
        f.seek(HEADER_OFFSET)
        header = f.read(HEADER_SIZE)
    os.sync()  # the copy's dirty pages, which the first add's flush would otherwise write
    length = os.path.getsize(copy)
    free_count = int.from_bytes(header[28:32], "little")
    if free_count != 0:
        sys.exit(f"bench_writer: {archive} has a free list ({free_count} blocks); want an empty one")

    changed = []  # (offset, old byte) of the bytes an add changes inside the old length

    def put_back():
        with open(copy, "r+b") as f:
            for offset, value in changed:
                f.seek(offset)
                f.write(bytes([value]))
            f.truncate(length)
        os.sync()

    def add_file(file_id, text):
        path = os.path.join(small, f"{file_id:08x}.bin")
        with open(path, "w") as f:
            f.write(text)
        return [tool, "-a", copy, "add", "-q", path]

    # The restore gives the archive back exactly: checked once.
    before = file_digest(copy)
    must(cat, timed(cat))
    argv = add_file(0x0F000000, "a small file")
    must(argv, timed(argv))
    # cmp -l: one line per differing byte, its 1-based offset and both bytes in octal.
    compared = subprocess.run(["cmp", "-l", "-n", str(length), archive, copy], check=False,
                              stdout=subprocess.PIPE, text=True).stdout
    for line in compared.splitlines():
        offset, old, _ = line.split()
        changed.append((int(offset) - 1, int(old, 8)))
    put_back()
    if file_digest(copy) != before:
        sys.exit("bench_writer: putting the changed bytes back did not restore the archive")

    empty = interleave_with_cat(cat, "tarnwick-dat add (empty free list)", argv, rounds,
                                after_add=put_back)
    report(f"add: {rounds} interleaved rounds, one small file into a copy of the "
           f"{length / 2**30:.2f} GiB archive", "cat ARCHIVE", "tarnwick-dat add (empty free list)",
           empty, 0.2)

    # A replace frees the previous chain and nodes: from the second add on the list is not empty.
    argv = add_file(0x0F000000, "replaced again and again")
    must(argv, timed(argv))
    listed = interleave_with_cat(cat, "tarnwick-dat add (free list in use)", argv, rounds)
    report(f"add: {rounds} interleaved rounds, replacing one small file (a non-empty free list)",
           "cat ARCHIVE", "tarnwick-dat add (free list in use)", listed, 0.2)
    os.remove(copy)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tool")
    parser.add_argument("archive")
    parser.add_argument("work")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--skip-create", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    load_before = os.getloadavg()
    bench_add(args.tool, args.archive, args.work, args.rounds)
    if not args.skip_create:
        bench_create(args.tool, args.archive, args.work, max(3, args.rounds // 2))
    load_after = os.getloadavg()
    print(f"writer: load average {' '.join(f'{x:.2f}' for x in load_before)} before, "
          f"{' '.join(f'{x:.2f}' for x in load_after)} after ({os.cpu_count()} cores)")


if __name__ == "__main__":
    main()
