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
