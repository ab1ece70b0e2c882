#!/usr/bin/python3
"""Draws what the vertex-modulation survey counts: the terrain textures' brightness and
saturation ranges (maximum minus minimum) as histograms, and their hue ranges on a hue circle,
where an angle wraps at 360, as a polar histogram of how many ranges cover each angle. An entry
whose minimum is at or above its maximum has no range, as in the survey's report: those are
counted on each panel and in the line printed, not drawn.

    examples/plot_survey.py ARCHIVE OUT.png

Needs the tarnwick_dat package and matplotlib. When this interpreter lacks either, the script
runs itself again with the interpreter the package was built for, found in the build tree
(TARNWICK_PY_BUILD_DIR, else build/release, the tree scripts/survey makes; see README.md).
"""

import math
import os
import re
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
HUE_BIN = 5  # degrees


def build_tree():
    return Path(os.environ.get("TARNWICK_PY_BUILD_DIR") or SOURCE / "build" / "release")


def built_for(tree):
    """The interpreter the build tree's Python package was built for, if it names one."""
    try:
        cache = (tree / "CMakeCache.txt").read_text()
    except OSError:
        return None
    found = re.search(r"^Python3_EXECUTABLE:[A-Z]+=(.*)$", cache, re.M)
    return found.group(1) if found else None


def import_or_rerun(argv):
    """Imports tarnwick_dat and matplotlib, from the build tree if need be; runs the script with
    the build's interpreter when this one cannot; else returns a message."""
    package_dir = build_tree() / "crates" / "tarnwick-dat-python" / "python"
    if package_dir.is_dir():
        sys.path.append(str(package_dir))
    try:
        import matplotlib  # noqa: F401
        import tarnwick_dat  # noqa: F401
        return None
    except ImportError as error:
        missing = error
    interpreter = built_for(build_tree())
    rerun = os.environ.get("TARNWICK_PLOT_RERUN")
    if interpreter and not rerun and os.path.realpath(interpreter) != os.path.realpath(sys.executable):
        os.environ["TARNWICK_PLOT_RERUN"] = "1"
        os.execv(interpreter, [interpreter, __file__, *argv[1:]])
    return (f"{missing.name or missing} cannot be imported by {sys.executable}: run this with the "
            f"interpreter the package was built for (build it with cmake --build build/release "
            f"--target tarnwick_dat_python; see README.md), which needs matplotlib "
            f"(Debian: python3-matplotlib)")


def hue_coverage(bounds):
    """Per HUE_BIN-degree bin of the circle, how many hue ranges cover it. A range is taken on
    the circle: it may pass 360 and go on from 0, and one of 360 degrees or more covers all."""
    bins = [0] * (360 // HUE_BIN)
    for low, high in bounds:
        if high <= low:
            continue
        if high - low >= 360:
            covered = range(len(bins))
        else:
            first, last = low // HUE_BIN, (high - 1) // HUE_BIN
            covered = (b % len(bins) for b in range(first, last + 1))
        for b in covered:
            bins[b] += 1
    return bins


def no_range(bounds):
    """Entries without a range: (all of them, those whose minimum is above the maximum)."""
    return sum(1 for low, high in bounds if high <= low), sum(1 for low, high in bounds if high < low)


def main(argv):
    if len(argv) != 3:
        print(f"usage: {argv[0]} ARCHIVE OUT.png", file=sys.stderr)
        return 2
    archive, out = argv[1], argv[2]
    problem = import_or_rerun(argv)
    if problem:
        print(f"plot_survey.py: {problem}", file=sys.stderr)
        return 1
    import tarnwick_dat

    try:
        with tarnwick_dat.open(archive) as db:
            result = tarnwick_dat.survey(db)
    except (tarnwick_dat.DatError, OSError) as error:
        print(f"plot_survey.py: {error}", file=sys.stderr)
        return 1
    if result.counters.region_records == 0:
        print(f"plot_survey.py: no Region record decoded in {archive}", file=sys.stderr)
        return 1

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    counters, samples = result.counters, result.samples
    bounds = {
        "brightness": [(s.min_b, s.max_b) for s in samples],
        "saturation": [(s.min_s, s.max_s) for s in samples],
        "hue": [(s.min_h, s.max_h) for s in samples],
    }
    figure = plt.figure(figsize=(16, 5), constrained_layout=True)

    def note_no_range(axis, name, corner):
        none, inverted = no_range(bounds[name])
        axis.text(*corner, f"no range: {none} of {len(samples)}\n({inverted} with min above max)",
                  transform=axis.transAxes, ha="right", va="top" if corner[1] > 0.5 else "bottom",
                  fontsize=9, bbox={"facecolor": "white", "alpha": 0.8})

    for column, (name, largest, colour) in enumerate(
            [("brightness", counters.max_bright, "tab:orange"),
             ("saturation", counters.max_saturate, "tab:green")]):
        axis = figure.add_subplot(1, 3, column + 1)
        widths = [high - low for low, high in bounds[name] if high > low]
        axis.hist(widths, bins=min(40, max(1, len(set(widths)))), color=colour,
                  edgecolor="black", linewidth=0.4)
        axis.set_title(f"{name.capitalize()}: {len(widths)} entries with a range")
        axis.set_xlabel(f"range (max - min); largest max seen {largest}")
        axis.set_ylabel("terrain texture entries")
        note_no_range(axis, name, (0.98, 0.97))

    axis = figure.add_subplot(1, 3, 3, projection="polar")
    coverage = hue_coverage(bounds["hue"])
    angles = [math.radians((b + 0.5) * HUE_BIN) for b in range(len(coverage))]
    colours = [plt.cm.hsv(b / len(coverage)) for b in range(len(coverage))]
    axis.bar(angles, coverage, width=math.radians(HUE_BIN), color=colours, edgecolor="black",
             linewidth=0.3)
    with_range = sum(1 for low, high in bounds["hue"] if high > low)
    axis.set_title(f"Hue: {with_range} ranges on the circle (degrees)\n"
                   f"entries covering each {HUE_BIN}\N{DEGREE SIGN}; largest max seen "
                   f"{counters.max_hue}")
    note_no_range(axis, "hue", (1.1, -0.05))

    figure.suptitle(f"Terrain texture vertex modulation in {archive} "
                    f"({counters.region_records} Regions, {counters.terrain_types} entries)")
    try:
        figure.savefig(out, dpi=100)
    except OSError as error:
        print(f"plot_survey.py: cannot write {out}: {error}", file=sys.stderr)
        return 1
    print(f"{out}: {len(samples)} entries; without a range: "
          + ", ".join(f"{name} {no_range(b)[0]}" for name, b in bounds.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
