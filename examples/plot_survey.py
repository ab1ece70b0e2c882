#!/usr/bin/env python3
"""Draws what the vertex-modulation survey counts: histograms of the terrain textures'
brightness, saturation and hue ranges (maximum minus minimum; a minimum at or above the maximum
is no range, as in the survey's report).

    examples/plot_survey.py ARCHIVE OUT.png

Needs the tarnwick_dat package (built with the project; see README.md) and matplotlib.
"""

import sys


def main(argv):
    if len(argv) != 3:
        print(f"usage: {argv[0]} ARCHIVE OUT.png", file=sys.stderr)
        return 2
    archive, out = argv[1], argv[2]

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
    panels = [
        ("Brightness", [(s.min_b, s.max_b) for s in samples], counters.nonzero_bright,
         counters.max_bright, "tab:orange"),
        ("Saturation", [(s.min_s, s.max_s) for s in samples], counters.nonzero_saturate,
         counters.max_saturate, "tab:green"),
        ("Hue", [(s.min_h, s.max_h) for s in samples], counters.nonzero_hue, counters.max_hue,
         "tab:blue"),
    ]
    figure, axes = plt.subplots(1, 3, figsize=(15, 4.5), constrained_layout=True)
    for axis, (name, bounds, nonzero, largest, colour) in zip(axes, panels):
        widths = [high - low for low, high in bounds if high > low]
        axis.hist(widths, bins=min(40, max(1, len(set(widths)))), color=colour,
                  edgecolor="black", linewidth=0.4)
        axis.set_title(f"{name}: {nonzero} of {len(bounds)} entries with a range")
        axis.set_xlabel(f"range (max - min); largest max seen {largest}")
        axis.set_ylabel("terrain texture entries")
    figure.suptitle(f"Terrain texture vertex modulation in {archive} "
                    f"({counters.region_records} Regions, {counters.terrain_types} entries)")
    try:
        figure.savefig(out, dpi=100)
    except OSError as error:
        print(f"plot_survey.py: cannot write {out}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
