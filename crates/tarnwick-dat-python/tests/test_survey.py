"""survey(db) against the tool's survey report."""

import tarnwick_dat
from conftest import tool

COUNTER_LINES = {
    "Region (0x13) records": "region_records",
    "terrain types per region": "terrain_types",
    "with nonzero bright range": "nonzero_bright",
    "with nonzero saturate rng": "nonzero_saturate",
    "with nonzero hue range": "nonzero_hue",
    "max bright value seen": "max_bright",
    "max saturate value seen": "max_saturate",
    "max hue value seen": "max_hue",
}


def test_survey_equals_the_tool(archive):
    report = tool("-a", archive, "survey").stdout.decode()
    with tarnwick_dat.open(archive) as db:
        result = tarnwick_dat.survey(db)
    counters = {}
    for line in report.splitlines():
        label, _, value = line.strip().partition(" = ")
        if label.strip() in COUNTER_LINES:
            counters[COUNTER_LINES[label.strip()]] = int(value)
    assert result.counters.to_dict() == counters
    assert len(result.samples) == result.counters.terrain_types
    # Samples follow the id map's order, which differs between runs: compare as sorted lines.
    ours = result.report().splitlines()
    theirs = report.splitlines()
    assert sorted(ours) == sorted(theirs)
    sample_lines = [line for line in ours if line.strip().startswith("terrain_type=")]
    assert len(sample_lines) == len(result.samples)
    first = result.samples[0]
    assert f"terrain_type={first.terrain_type:4d}" in " ".join(sample_lines)
    assert max(s.max_h for s in result.samples) == result.counters.max_hue
    assert sum(s.max_b > s.min_b for s in result.samples) == result.counters.nonzero_bright
