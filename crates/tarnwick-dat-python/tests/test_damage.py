"""Damage: Python reads checked, as the tool does, and gives the tool's verdict in the tool's words.

One table: each kind of damage (a Region file each, in damage.dat from make_fixtures.cpp) against
get_file, region and survey, each compared with what `tarnwick-dat cat`, `region` and `survey` do
with the same archive. And the archive shrinking under an open database, in a live interpreter.
"""

import os
import subprocess
import sys
import textwrap

import pytest

import tarnwick_dat
from conftest import hex_id, tool

LOOPING, PAST_END, SHORT_STREAM, NOT_A_REGION, WHOLE = (0x13000001, 0x13000002, 0x13000003,
                                                        0x13000004, 0x13000005)
DAMAGE = [
    pytest.param(LOOPING, id="looping chain"),
    pytest.param(PAST_END, id="chain past the end"),
    pytest.param(SHORT_STREAM, id="short stream"),
    pytest.param(NOT_A_REGION, id="damaged Region"),
    pytest.param(WHOLE, id="whole"),
]
# The tool's exit status, as the exception Python raises for it.
RAISES = {5: tarnwick_dat.NotFound, 6: tarnwick_dat.Corruption, 7: tarnwick_dat.BinRead}


@pytest.fixture(scope="module")
def damage(fixtures):
    return fixtures / "damage.dat"


def tool_message(run):
    err = run.stderr.decode()
    assert err.startswith("tarnwick-dat: ") and err.count("\n") == 1, err
    return err[len("tarnwick-dat: "):].rstrip("\n")


def expect_verdict(call, run):
    """`call()` does what the tool run did: the same bytes, or the same failure in its words."""
    if run.returncode == 0:
        return call()
    with pytest.raises(RAISES[run.returncode]) as info:
        call()
    assert str(info.value) == tool_message(run)
    return None


@pytest.mark.parametrize("file_id", DAMAGE)
@pytest.mark.parametrize("memory_map", [True, False])
def test_damage_gets_the_tools_verdict(damage, file_id, memory_map):
    cat = tool("-a", damage, "cat", hex_id(file_id), check=False)
    region = tool("-a", damage, "region", hex_id(file_id), check=False)
    survey = tool("-a", damage, "survey", "-q", check=False)  # -q: no note, the verdict alone
    with tarnwick_dat.open(damage, memory_map=memory_map) as db:
        data = expect_verdict(lambda: db.get_file(file_id), cat)
        if data is not None:
            assert data == cat.stdout
        decoded = expect_verdict(lambda: db.region(file_id), region)
        if decoded is not None:
            assert decoded.to_dict()["name"] is not None
        result = tarnwick_dat.survey(db)

    # The survey leaves the file out exactly when cat or region fail, with their message.
    damaged = dict(result.damaged)
    undecodable = dict(result.undecodable)
    if cat.returncode != 0:
        assert damaged[file_id] == tool_message(cat)
    elif region.returncode != 0:
        assert undecodable[file_id] == tool_message(region)
    else:
        assert file_id not in damaged and file_id not in undecodable
    # The verdict of the whole survey: the tool's report, then the line it ends with.
    assert survey.returncode == 6
    assert result.report() == survey.stdout.decode() + "\n" + tool_message(survey) + "\n"
    assert result.counters.region_records == 1
    assert len(damaged) == 3 and len(undecodable) == 1


@pytest.mark.parametrize("file_id", DAMAGE)
def test_unchecked_reads_give_what_the_reader_gathers(damage, file_id, tmp_path):
    # extract --keep-damaged writes what the reader gathers, or nothing when it cannot.
    tool("-a", damage, "extract", "-C", tmp_path, "--keep-damaged", hex_id(file_id), check=False)
    gathered = tmp_path / f"{file_id:08x}.bin"
    with tarnwick_dat.open(damage) as db:
        if gathered.exists():
            assert db.get_file(file_id, checked=False) == gathered.read_bytes()
        else:
            with pytest.raises(tarnwick_dat.DatError) as info:
                db.get_file(file_id, checked=False)
            assert type(info.value) is not tarnwick_dat.Corruption
        # The raw bytes of the chain, checked as `cat --raw` checks them; without an id to name,
        # the message is the rest of the tool's.
        entry = next(e for e in db.entries() if e.id == file_id)
        raw = tool("-a", damage, "cat", "--raw", hex_id(file_id), check=False)
        if raw.returncode == 0:
            assert db.read_file_data(entry.offset, entry.size) == raw.stdout
        else:
            with pytest.raises(RAISES[raw.returncode]) as info:
                db.read_file_data(entry.offset, entry.size)
            assert tool_message(raw) == f"{hex_id(file_id)}: {info.value}"
    if file_id == LOOPING:
        # The looping chain's first blocks, gathered again: what the exact read is for.
        assert gathered.exists() and len(gathered.read_bytes()) == entry.size


SHRINK = textwrap.dedent("""
    import os, sys
    import tarnwick_dat
    path = sys.argv[1]
    db = tarnwick_dat.open(path, memory_map=sys.argv[2] == "mapped")
    ids = [e.id for e in db.entries()]
    before = db.get_file(ids[-1])
    os.truncate(path, 1024)
    try:
        db.get_file(ids[-1])
    except tarnwick_dat.DatError as error:
        print(type(error).__name__, error)
    else:
        print("no error")
    # The interpreter lives on: the next call works or raises as cleanly.
    try:
        print(len(db.get_file(ids[0])))
    except tarnwick_dat.DatError as error:
        print(type(error).__name__, error)
""")


@pytest.mark.parametrize("reads", ["mapped", "positioned"])
def test_an_archive_shrinking_under_an_open_database_raises(regions, tmp_path, reads):
    # regions.dat spans pages; cut to 1024 bytes, every file it holds lies past the new end, so a
    # mapped read meets pages that are gone (the library's guard turns that into Io, not SIGBUS).
    path = tmp_path / "shrinking.dat"
    path.write_bytes(regions.read_bytes())
    result = subprocess.run([sys.executable, "-c", SHRINK, path, reads], capture_output=True,
                            env=os.environ, timeout=120)
    assert result.returncode == 0, f"died with {result.returncode}: {result.stderr.decode()}"
    first, second = result.stdout.decode().splitlines()
    changed = "Io the archive changed while it was being read"
    if reads == "mapped":
        assert first == changed + " (it shrank under the memory mapping)"
    else:
        assert first == changed
    assert second.startswith(changed) or second.isdigit()
