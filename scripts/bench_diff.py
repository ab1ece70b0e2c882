#!/usr/bin/python3
"""Times `tarnwick-dat diff OLD NEW` against `cat OLD NEW > /dev/null`, both from the page cache.

    scripts/bench_diff.py TOOL OLD NEW [--rounds N]

The two commands run interleaved (the order alternates from round to round) so that a change in
the machine's load hits both alike. Prints the median, minimum and maximum wall time of each, the
ratio of the medians with the spread of the per-round ratios, the diff's peak resident memory and
the load average before and after.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time


def timed(argv):
    """Runs argv with output to /dev/null; returns (seconds, exit status, peak RSS in KiB)."""
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdout=null, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
        err = proc.stderr.read().decode(errors="replace")
        proc.stderr.close()
    return elapsed, os.waitstatus_to_exitcode(status), usage.ru_maxrss, err


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tool")
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    cat = ["cat", args.old, args.new]
    diff = [args.tool, "diff", args.old, args.new]
    load_before = os.getloadavg()
    # Warm the page cache and check the diff's verdict once.
    timed(cat)
    _, status, _, err = timed(diff)
    if status != 1:
        sys.exit(f"bench_diff: expected exit status 1 (archives differ), got {status}: {err}")

    cat_times, diff_times, ratios, rss = [], [], [], 0
    for round_index in range(args.rounds):
        order = [("cat", cat), ("diff", diff)]
        if round_index % 2:
            order.reverse()
        seen = {}
        for name, argv in order:
            seconds, status, maxrss, err = timed(argv)
            if name == "diff":
                if status != 1:
                    sys.exit(f"bench_diff: diff exited {status}: {err}")
                rss = max(rss, maxrss)
            seen[name] = seconds
        cat_times.append(seen["cat"])
        diff_times.append(seen["diff"])
        ratios.append(seen["diff"] / seen["cat"])
    load_after = os.getloadavg()

    size = os.path.getsize(args.old) + os.path.getsize(args.new)
    print(f"diff benchmark: {args.rounds} interleaved rounds, {size / 2**30:.2f} GiB read per run")
    for name, times in (("cat OLD NEW", cat_times), ("tarnwick-dat diff", diff_times)):
        print(f"  {name:<18} median {statistics.median(times):.3f} s  "
              f"(min {min(times):.3f}, max {max(times):.3f})")
    ratio = statistics.median(diff_times) / statistics.median(cat_times)
    verdict = "pass" if ratio <= 2.0 else "FAIL"
    print(f"  ratio of medians   {ratio:.2f}x  (per round {min(ratios):.2f}-{max(ratios):.2f})  "
          f"target <= 2.0: {verdict}")
    print(f"  diff peak RSS      {rss / 1024:.1f} MiB")
    print(f"  load average       {load_before[0]:.2f} before, {load_after[0]:.2f} after "
          f"({os.cpu_count()} cores)")


if __name__ == "__main__":
    main()
