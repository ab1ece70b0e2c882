"""Reads of one database from several threads agree with sequential reads."""

import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import tarnwick_dat
from conftest import hex_id, tool


def close_under(db, start, threads):
    """Starts the threads, closes db once they are under way (all of them and this one past the
    `start` barrier), and waits for them to end."""
    for t in threads:
        t.start()
    start.wait()
    db.close()
    for t in threads:
        t.join()


@pytest.mark.parametrize("memory_map", [True, False])
def test_eight_threads_agree_with_sequential_reads(archive, memory_map):
    with tarnwick_dat.open(archive, memory_map=memory_map) as db:
        ids = [e.id for e in db.entries()]
        region_ids = [i for i in ids if i >> 24 == 0x13 and i not in (0x13000003, 0x13000004)]
        files = {i: db.get_file(i) for i in ids}
        # repr: some Regions hold NaN, which compares unequal to itself.
        regions = {i: repr(db.region(i).to_dict()) for i in region_ids}
        stored = [e for e in db.entries() if e.compressed]
        raw = {e.id: db.read_file_data(e.offset, e.size) for e in stored}

        def work(k):
            # Each task walks the ids from a different start, so the threads overlap.
            order = ids[k * 37 % len(ids):] + ids[:k * 37 % len(ids)]
            assert all(db.get_file(i) == files[i] for i in order)
            assert all(repr(db.region(i).to_dict()) == regions[i] for i in region_ids)
            assert all(tarnwick_dat.decompress_lrs(raw[e.id]) == files[e.id] for e in stored)
            return k

        with ThreadPoolExecutor(max_workers=8) as pool:
            assert sorted(pool.map(work, range(8))) == list(range(8))


def outcome(read):
    """What a read gives: its bytes, or the class, words and debug form of what it raised."""
    try:
        return read()
    except tarnwick_dat.DatError as error:
        return type(error), str(error), error.debug


def tool_verdict(*args):
    """What the tool gives: the bytes it wrote, or the class its exit status stands for and its
    words (Corruption, the one failure of these archives)."""
    run = tool(*args, check=False)
    if run.returncode == 0:
        return run.stdout
    assert run.returncode == 6, run.stderr
    return tarnwick_dat.Corruption, run.stderr.decode().removeprefix("tarnwick-dat: ").rstrip("\n")


@pytest.mark.parametrize("memory_map", [True, False])
def test_short_and_long_reads_from_eight_threads_give_the_tools_verdict(fixtures, memory_map):
    # Whole and damaged files, a short one and a long one of each: short reads keep the GIL, long
    # ones release it, and a long compressed stream is decompressed with it released. Every read
    # gives alone what the tool gives, and from eight threads at once what it gives alone.
    sizes = fixtures / "sizes.dat"
    with tarnwick_dat.open(sizes, memory_map=memory_map) as db:
        entries = list(db.entries())
        reads = {}
        for e in entries:
            reads["get_file", e.id] = lambda i=e.id: db.get_file(i)
            reads["unchecked", e.id] = lambda i=e.id: db.get_file(i, checked=False)
            reads["raw", e.id] = lambda e=e: db.read_file_data(e.offset, e.size)
        alone = {key: outcome(read) for key, read in reads.items()}
        for e in entries:
            checked = alone["get_file", e.id]
            assert (checked if isinstance(checked, bytes) else checked[:2]) == tool_verdict(
                "-a", sizes, "cat", hex_id(e.id))
            raw = tool_verdict("-a", sizes, "cat", "--raw", hex_id(e.id))
            if isinstance(raw, bytes):
                assert alone["raw", e.id] == raw
                if e.compressed:
                    # The stream decompressed on its own gives what the unchecked read gives.
                    reads["decompress", e.id] = lambda s=raw: tarnwick_dat.decompress_lrs(s)
                    alone["decompress", e.id] = alone["unchecked", e.id]
            else:
                cls, words, _ = alone["raw", e.id]
                # Without an id to name, the message is the rest of the tool's.
                assert cls is raw[0] and raw[1] == f"{hex_id(e.id)}: {words}"
        keys = list(reads)

        def work(k):
            order = keys[k * 5 % len(keys):] + keys[:k * 5 % len(keys)]
            for _ in range(20):
                for key in order:
                    assert outcome(reads[key]) == alone[key], key
            return k

        with ThreadPoolExecutor(max_workers=8) as pool:
            assert sorted(pool.map(work, range(8))) == list(range(8))


def test_close_while_other_threads_read(regions):
    db = tarnwick_dat.open(regions)
    expected = db.get_file(0x0A000004)
    start = threading.Barrier(5)
    outcomes = []

    def reader():
        start.wait()
        for _ in range(200):
            try:
                assert db.get_file(0x0A000004) == expected
                outcomes.append("read")
            except ValueError:
                outcomes.append("closed")
                return

    close_under(db, start, [threading.Thread(target=reader) for _ in range(4)])
    assert outcomes.count("closed") == 4


def test_an_archive_open_for_writing_is_shared_by_threads_in_turn(tmp_path):
    # Enough files for a directory of many nodes, which an edit reads as searches reach them.
    files = {0x06000000 + i: f"file {i} ".encode() * (i % 7 + 1) for i in range(3000)}
    path = tmp_path / "shared.dat"
    tarnwick_dat.create(path, files)
    db = tarnwick_dat.open(path, writable=True)
    added = {0x07000000 + i: f"added {i}".encode() for i in range(200)}
    start = threading.Barrier(5)
    outcomes = []

    def reader(k):
        start.wait()
        order = list(files)[k * 577:] + list(files)[:k * 577]
        try:
            for i in order:
                assert db[i] == files[i] and i in db
            outcomes.append("read")
        except ValueError:
            outcomes.append("closed")

    def writer():
        start.wait()
        for i, data in added.items():
            db[i] = data
        outcomes.append("wrote")

    threads = [threading.Thread(target=reader, args=(k,)) for k in range(4)]
    threads.append(threading.Thread(target=writer))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(outcomes) == ["read"] * 4 + ["wrote"]
    assert len(db) == len(files) + len(added)
    db.commit()

    # Closing while other threads use it: each use either finishes or finds it closed.
    start = threading.Barrier(5)
    outcomes.clear()
    close_under(db, start, [threading.Thread(target=reader, args=(k,)) for k in range(4)])
    assert len(outcomes) == 4 and set(outcomes) <= {"read", "closed"}
    with tarnwick_dat.open(path) as reread:
        assert dict(reread.items()) == {**files, **added}
