"""The database against the tool: header, entries, file bytes."""

import pytest

import tarnwick_dat
from conftest import hex_id, tool, tool_json


@pytest.mark.parametrize("memory_map", [True, False])
def test_header_and_entries_equal_info_and_ls(archive, memory_map):
    info = tool_json(archive, "info")
    listing = tool_json(archive, "ls")["entries"]
    with tarnwick_dat.open(archive, memory_map=memory_map) as db:
        assert db.header.to_dict() == info["header"]
        for name, value in info["header"].items():
            got = getattr(db.header, name)
            assert (list(got) if name == "version_string" else got) == value, name
        assert isinstance(db.header.version_string, bytes)
        assert len(db) == info["entries"]
        assert db.archive_size == info["archive_size"]

        entries = list(db.entries())
        assert [e.to_dict() for e in entries] == listing
        for entry, expected in zip(entries, listing):
            assert {name: getattr(entry, name) for name in expected} == expected
        assert all(e.id in db for e in entries)

        per_type = {}
        for e in entries:
            per_type.setdefault(e.id >> 24, []).append(e)
        assert {f"{t:#04x}": len(v) for t, v in per_type.items()} == info["files_per_type"]
        for file_type, expected in per_type.items():
            assert list(db.entries(type=file_type)) == expected
            assert [e.to_dict() for e in db.entries(file_type)] == tool_json(
                archive, "ls", "--type", f"{file_type:#04x}")["entries"]


@pytest.mark.parametrize("memory_map", [True, False])
def test_get_file_equals_cat_and_extract(archive, tmp_path, memory_map):
    # extract writes every file with the same read as cat, in one run of the tool.
    tool("-a", archive, "extract", "-C", tmp_path)
    with tarnwick_dat.open(archive, memory_map=memory_map) as db:
        entries = list(db.entries())
        for entry in entries:
            data = db.get_file(entry.id)
            assert isinstance(data, bytes)
            assert data == (tmp_path / f"{entry.id:08x}.bin").read_bytes(), hex_id(entry.id)
        # cat itself, for a stored, a compressed and the smallest file.
        picks = {next(e for e in entries if e.compressed), next(e for e in entries if not e.compressed),
                 min(entries, key=lambda e: e.size)}
        for entry in picks:
            assert db.get_file(entry.id) == tool("-a", archive, "cat", hex_id(entry.id)).stdout
            raw = tool("-a", archive, "cat", hex_id(entry.id), "--raw").stdout
            assert db.read_file_data(entry.offset, entry.size) == raw


def test_membership_and_sizes(regions):
    with tarnwick_dat.open(regions) as db:
        assert 0x13000000 in db
        assert 0x13000099 not in db
        for not_an_id in (-1, 2**32, 2**80, "0x13000000", None, 1.0):
            assert not_an_id not in db
        assert db.read_file_data(0x7FFFFFFF, 0) == b""
        assert db.get_file(0x0E000003) == b""
        assert "regions.dat" in repr(db) and "entries=9" in repr(db)


def test_close_and_context_manager(regions):
    db = tarnwick_dat.open(str(regions))
    assert not db.closed
    with db as same:
        assert same is db
        assert len(db) > 0
    assert db.closed
    assert "closed" in repr(db)
    for use in (lambda: len(db), lambda: db.get_file(0x13000000), lambda: db.header,
                lambda: list(db.entries()), lambda: 1 in db, lambda: tarnwick_dat.survey(db)):
        with pytest.raises(ValueError, match="closed"):
            use()
    db.close()  # closing twice is allowed


def test_open_accepts_str_bytes_and_pathlike(regions):
    for path in (regions, str(regions), bytes(regions)):
        with tarnwick_dat.open(path) as db:
            assert len(db) == 9
            assert db.path == str(regions)


def test_discovery(regions, monkeypatch):
    monkeypatch.setenv("TARNWICK_PORTAL_DAT", str(regions))
    assert str(tarnwick_dat.find_portal_dat()) == str(regions)
    with tarnwick_dat.open() as db:
        assert db.path == str(regions)
    monkeypatch.setenv("TARNWICK_PORTAL_DAT", str(regions) + ".missing")
    found = tarnwick_dat.find_portal_dat()
    if found is None:
        with pytest.raises(FileNotFoundError):
            tarnwick_dat.open()
    else:  # dats/portal.dat beside the sources
        assert found.name == "portal.dat"


def test_decompress_lrs():
    cases = [
        (b"\x07\x00\x00\x00\x40\x61\x01\x04", b"aaaaaaa"),
        (b"\x03\x00\x00\x00\x00abcz", b"abc"),
        (b"\x0a\x00\x00\x00\x80\x00\x00", b""),
        (b"\x04\x00\x00\x00\x40\x78\x05\x01", b"xxxx"),
        (b"\x01\x02\x03", b"\x01\x02\x03"),
        (b"", b""),
        (b"\xff\xff\xff\xff\x00ab", b"ab"),  # claims 4 GiB, holds two literals
    ]
    for data, expected in cases:
        assert tarnwick_dat.decompress_lrs(data) == expected
        assert tarnwick_dat.decompress_lrs(bytearray(data)) == expected
        assert tarnwick_dat.decompress_lrs(memoryview(data)) == expected


def test_decompress_lrs_matches_get_file(regions):
    with tarnwick_dat.open(regions) as db:
        for entry in db.entries():
            if entry.compressed:
                stored = db.read_file_data(entry.offset, entry.size)
                assert tarnwick_dat.decompress_lrs(stored) == db.get_file(entry.id)
