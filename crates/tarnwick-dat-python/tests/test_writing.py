"""Writing archives from Python: create(), and an archive open for writing as a mutable mapping
whose with-block is one edit."""

import errno
import os
import subprocess
import sys

import pytest

import tarnwick_dat
from conftest import tool


FILES = {0x06000001: b"the first file " * 40, 0x0E000002: bytes(range(256)) * 9, 0x01000003: b""}


def test_create_from_a_mapping_or_pairs_reads_back_and_verifies(tmp_path):
    for files in (FILES, list(FILES.items())):
        path = tmp_path / "new.dat"
        tarnwick_dat.create(path, files, block_size=256, compress=True)
        with tarnwick_dat.open(path) as db:
            assert dict(db.items()) == FILES
        assert tool("-a", path, "verify").returncode == 0
        assert [name for name in os.listdir(tmp_path) if name.startswith(".")] == []


def test_create_refuses_two_files_for_one_id_and_writes_nothing(tmp_path):
    path = tmp_path / "new.dat"
    with pytest.raises(ValueError, match="two files for id 0x00000007"):
        tarnwick_dat.create(path, [(7, b"a"), (7, b"b")])
    assert os.listdir(tmp_path) == []


def test_a_with_block_is_one_edit(tmp_path):
    path = tmp_path / "a.dat"
    tarnwick_dat.create(path, FILES)
    with tarnwick_dat.open(path, writable=True) as db:
        assert isinstance(db, tarnwick_dat.WritableDatabase)
        db[0x07000000] = b"new"
        del db[0x0E000002]
        db.put(0x06000001, b"replaced " * 100, compress=True)
        # Reads see the staged changes; the file does not, until the block ends.
        assert db[0x07000000] == b"new" and 0x0E000002 not in db
    expected = dict(FILES)
    expected[0x07000000] = b"new"
    expected[0x06000001] = b"replaced " * 100
    del expected[0x0E000002]
    with tarnwick_dat.open(path) as db:
        assert dict(db.items()) == expected
    assert tool("-a", path, "verify").returncode == 0


def test_a_with_block_that_raises_changes_nothing(tmp_path):
    path = tmp_path / "a.dat"
    tarnwick_dat.create(path, FILES)
    before = path.read_bytes()
    with pytest.raises(RuntimeError):
        with tarnwick_dat.open(path, writable=True) as db:
            db[0x07000000] = b"new"
            raise RuntimeError("no")
    assert path.read_bytes() == before
    assert db.closed
    with pytest.raises(KeyError):
        with tarnwick_dat.open(path, writable=True) as db:
            del db[0x09999999]


def test_another_holder_of_the_lock_is_a_blocking_error(tmp_path):
    path = tmp_path / "a.dat"
    tarnwick_dat.create(path, FILES)
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import fcntl, sys, time\n"
         "f = open(sys.argv[1], 'rb')\n"
         "fcntl.flock(f, fcntl.LOCK_SH)\n"
         "print('held', flush=True)\n"
         "time.sleep(60)\n",
         str(path)],
        stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"held\n"
        with pytest.raises(tarnwick_dat.PathError) as raised:
            tarnwick_dat.open(path, writable=True)
        assert raised.value.errno == errno.EWOULDBLOCK
        assert f"pid {holder.pid}" in str(raised.value)
    finally:
        holder.kill()
        holder.wait()
    # A reader and an edit of one archive in one process refuse each other at once.
    with tarnwick_dat.open(path):
        with pytest.raises(tarnwick_dat.PathError):
            tarnwick_dat.open(path, writable=True)


def test_create_like_takes_the_models_words_as_the_tools_create_like_does(tmp_path, fixtures):
    model = fixtures / "stamped.dat"
    with tarnwick_dat.open(model) as db:
        files = dict(db.items())
        theirs = {entry.id: entry for entry in db.entries()}
        header = db.header
    stranger = 0x0B000001  # an id the model does not hold
    cases = [
        # (block_size given, compress, block size made)
        (None, False, header.block_size),
        (4096, True, 4096),
    ]
    for block_size, compress, made_block_size in cases:
        path = tmp_path / f"like{block_size}.dat"
        tarnwick_dat.create(path, {**files, stranger: b"not in the model " * 20},
                            block_size=block_size, compress=compress, like=model)
        with tarnwick_dat.open(path) as db:
            ours = {entry.id: entry for entry in db.entries()}
            made = db.header
            assert db[stranger] == b"not in the model " * 20
        assert made.block_size == made_block_size
        for word in ("magic", "dataset", "subset", "master_map_id", "engine_version",
                     "game_version", "version_string", "version_minor"):
            assert getattr(made, word) == getattr(header, word), word
        # The LRU words point at the model's blocks.
        assert (made.new_lru, made.old_lru, made.use_lru) == (0, 0, 0)
        for file_id, entry in theirs.items():
            assert (ours[file_id].timestamp, ours[file_id].version) == \
                (entry.timestamp, entry.version)
            # Flag words as the model's; stored compressed where the model stores it so.
            assert ours[file_id].bit_flags & ~1 == entry.bit_flags & ~1
            if entry.bit_flags & 1:
                assert ours[file_id].bit_flags & 1
        assert (ours[stranger].timestamp, ours[stranger].version) == (0, 0)
        assert ours[stranger].bit_flags == (1 if compress else 0)
        assert tool("-a", path, "verify").returncode == 0
    # Without the stranger, the archive made like the model is the model to diff.
    again = tmp_path / "again.dat"
    tarnwick_dat.create(again, files, like=model)
    assert tool("diff", model, again, check=False).returncode == 0


def test_create_like_an_archive_that_does_not_open_raises_and_writes_nothing(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(FileNotFoundError):
        tarnwick_dat.create(out / "new.dat", FILES, like=tmp_path / "missing.dat")
    (tmp_path / "garbage.dat").write_bytes(b"not an archive" * 100)
    with pytest.raises(tarnwick_dat.DatError):
        tarnwick_dat.create(out / "new.dat", FILES, like=tmp_path / "garbage.dat")
    assert os.listdir(out) == []


@pytest.mark.parametrize("call, named", [
    (lambda tmp: tarnwick_dat.open(f"{tmp}/a\0b.dat"), "archive path"),
    (lambda tmp: tarnwick_dat.open(f"{tmp}/a\0b.dat", writable=True), "archive path"),
    (lambda tmp: tarnwick_dat.create(f"{tmp}/a\0b.dat", FILES), "archive path"),
    (lambda tmp: tarnwick_dat.create(tmp / "new.dat", FILES, like=b"a\0b.dat"), "like= path"),
])
def test_a_path_with_a_null_byte_is_refused_naming_the_argument(tmp_path, call, named):
    with pytest.raises(ValueError, match=f"embedded null byte in the {named}"):
        call(tmp_path)
    assert os.listdir(tmp_path) == []
