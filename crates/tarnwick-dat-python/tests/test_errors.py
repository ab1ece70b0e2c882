"""Errors: one class per library error kind, raised where the library reports that kind, with
the library's exact debug text; bad arguments raise TypeError or ValueError."""

import errno
import os
import pickle
import threading

import pytest

import tarnwick_dat
from conftest import tool

KINDS = ["Io", "BinRead", "NotFound", "DuplicateId", "DuplicateNamespacedId", "InvalidMagic",
         "UnsupportedVersion", "InvalidNamespace", "Corruption", "DecompressionFailed",
         "PathError", "Other"]
EOF_DEBUG = 'Io(Custom { kind: UnexpectedEof, error: "failed to fill whole buffer" })'


def test_one_class_per_kind():
    for name in KINDS:
        cls = getattr(tarnwick_dat, name)
        assert issubclass(cls, tarnwick_dat.DatError) and cls.__name__ == name
        assert cls.__module__ == "tarnwick_dat"
    assert issubclass(tarnwick_dat.NotFound, KeyError)
    assert not issubclass(tarnwick_dat.Io, KeyError)
    assert len({getattr(tarnwick_dat, name) for name in KINDS}) == len(KINDS)


def raised(call):
    with pytest.raises(tarnwick_dat.DatError) as info:
        call()
    error = info.value
    assert "\n" not in str(error) and str(error)
    return error


def test_not_found(regions):
    with tarnwick_dat.open(regions) as db:
        for call in (lambda: db.get_file(0x13000099), lambda: db.region(0x13000099)):
            error = raised(call)
            assert type(error) is tarnwick_dat.NotFound
            assert error.debug == "NotFound(318767257)" and error.id == 0x13000099
            assert str(error) == "no file 0x13000099 in the archive"
        with pytest.raises(KeyError):
            db.get_file(0x13000099)
    cat = tool("-a", regions, "cat", "0x13000099", check=False)
    assert cat.returncode == 5
    assert cat.stderr.decode().strip() == f"tarnwick-dat: {error}"
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is tarnwick_dat.NotFound and str(copy) == str(error)


def fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return path


def unreadable(tmp_path):
    path = tmp_path / "unreadable.dat"
    path.write_bytes(b"")
    path.chmod(0)
    return path


# (what, the path, the class, the OSError it also is, errno). Each is refused as the tool's
# --archive refuses it (status 3, the same words).
REFUSALS = [
    ("empty", lambda tmp: "", tarnwick_dat.PathError, OSError, None),
    ("standard input", lambda tmp: "-", tarnwick_dat.PathError, OSError, None),
    ("missing", lambda tmp: tmp / "missing.dat", tarnwick_dat.PathNotFound, FileNotFoundError,
     errno.ENOENT),
    ("directory", lambda tmp: tmp, tarnwick_dat.PathIsADirectory, IsADirectoryError, errno.EISDIR),
    ("FIFO", fifo, tarnwick_dat.PathError, OSError, None),
    pytest.param("unreadable", unreadable, tarnwick_dat.PathPermissionDenied, PermissionError,
                 errno.EACCES, marks=pytest.mark.skipif(os.geteuid() == 0,
                                                        reason="root reads any file")),
]


@pytest.mark.parametrize("what, make, cls, os_error, code", REFUSALS,
                         ids=[getattr(r, "values", r)[0] for r in REFUSALS])
def test_open_refuses_what_the_tool_refuses(what, make, cls, os_error, code, tmp_path):
    path = make(tmp_path)
    # A FIFO must be refused at once, not block the open (nor the test) waiting for a writer.
    outcome = []
    opener = threading.Thread(target=lambda: outcome.append(raised(lambda: tarnwick_dat.open(path))),
                              daemon=True)
    opener.start()
    opener.join(30)
    assert outcome, f"open({what}) did not return"
    error = outcome[0]
    assert type(error) is cls and isinstance(error, os_error)
    assert isinstance(error, tarnwick_dat.PathError) and isinstance(error, OSError)
    assert error.errno == code and error.path == str(path) and error.filename == str(path)
    assert error.strerror == (os.strerror(code) if code else None)
    # The tool names its option, Python its argument.
    run = tool("-a", path, "info", check=False)
    assert run.returncode == 3
    assert run.stderr.decode() == f"tarnwick-dat: {error}\n".replace("path:", "--archive:")
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is cls and (copy.errno, copy.path, str(copy), copy.debug) == (
        error.errno, error.path, str(error), error.debug)


def test_a_missing_path_in_the_library_debug_form(tmp_path):
    missing = tmp_path / "missing.dat"
    error = raised(lambda: tarnwick_dat.open(missing))
    assert error.debug == (f'PathError {{ path: "{missing}", source: Os {{ code: 2, kind: NotFound, '
                           f'message: "No such file or directory" }} }}')


@pytest.mark.parametrize("memory_map", [True, False])
def test_errors_of_hostile_archives(fixtures, memory_map):
    def opened(name):
        return tarnwick_dat.open(fixtures / name, memory_map=memory_map)

    # Cut short: the directory runs off the end, or the header does.
    error = raised(lambda: opened("truncated.dat"))
    assert type(error) is tarnwick_dat.Io and error.debug == EOF_DEBUG
    error = raised(lambda: opened("short_header.dat"))
    assert type(error) is tarnwick_dat.BinRead
    assert error.debug.startswith("BinRead(") and "While parsing field 'file_size' in DatHeader" \
        in error.debug and "Backtrace" in error.debug
    # In the tool's words: the archive refused is refused alike everywhere.
    ls = tool("-a", fixtures / "short_header.dat", "ls", check=False)
    assert ls.returncode == 4 and ls.stderr.decode() == f"tarnwick-dat: {error}\n"
    assert "not a portal archive: the file has 330 bytes" in str(error)
    # A directory node that is its own child.
    error = raised(lambda: opened("loop_directory.dat"))
    assert type(error) is tarnwick_dat.Corruption and error.debug.startswith('Corruption("')

    with opened("bad_chains.dat") as db:
        for call in (lambda **kw: db.get_file(0x06000001, **kw),  # a chain that leaves the file
                     lambda **kw: db.get_file(0x06000002, **kw),  # a size of 4 GiB
                     lambda **kw: db.region(0x13000000, **kw),
                     lambda **kw: db.read_file_data(db.entries(0x06).__next__().offset,
                                                    2**32 - 1, **kw)):
            # The exact read reports the end of the data; the checked read calls it damage.
            error = raised(lambda: call(checked=False))
            assert type(error) is tarnwick_dat.Io and error.debug == EOF_DEBUG
            error = raised(call)
            assert type(error) is tarnwick_dat.Corruption and error.debug == EOF_DEBUG
            assert "damaged: its block chain runs past the end of the archive" in str(error)
    with opened("loop_chain.dat") as db:  # block size 4: nothing gathered, the chain loops
        for call in (lambda: db.get_file(0x06000001), lambda: db.region(0x13000000),
                     lambda: db.get_file(0x06000001, checked=False)):
            error = raised(call)
            assert type(error) is tarnwick_dat.Corruption
            assert error.debug.startswith('Corruption("') and error.text in error.debug


def test_regions_that_do_not_decode(regions):
    with tarnwick_dat.open(regions) as db:
        for file_id in (0x13000003, 0x13000004):  # cut short; a name of 4 GiB
            error = raised(lambda: db.region(file_id))
            assert type(error) is tarnwick_dat.BinRead
            assert error.debug == "BinRead(failed to fill whole buffer)"
            # The words are the tool's; the library's own stay in `debug`.
            assert str(error).startswith(f"0x{file_id:08x}: Region does not decode: ")
            assert "failed to fill whole buffer" not in str(error)
            cli = tool("-a", regions, "region", f"0x{file_id:08x}", check=False)
            assert cli.returncode == 7
            assert cli.stderr.decode().strip() == f"tarnwick-dat: {error}"
            with pytest.raises(tarnwick_dat.BinRead):
                tarnwick_dat.Region.unpack(db.get_file(file_id))
        # Every prefix of a good Region fails cleanly.
        data = db.get_file(0x13000000)
    for end in range(0, len(data), 7):
        with pytest.raises(tarnwick_dat.BinRead):
            tarnwick_dat.Region.unpack(data[:end])
    assert tarnwick_dat.Region.unpack(data + b"trailing bytes are ignored") is not None


def test_bad_arguments(regions):
    db = tarnwick_dat.open(regions)
    cases = [
        (TypeError, lambda: db.get_file("0x13000000")),
        (TypeError, lambda: db.get_file(1.5)),
        (TypeError, lambda: db.get_file(None)),
        (ValueError, lambda: db.get_file(-1)),
        (ValueError, lambda: db.get_file(2**32)),
        (ValueError, lambda: db.get_file(2**100)),
        (TypeError, lambda: db.get_file()),
        (ValueError, lambda: db.read_file_data(0, -1)),
        (TypeError, lambda: db.read_file_data(b"", 1)),
        (ValueError, lambda: db.region(0x06000001)),
        (ValueError, lambda: db.region(-5)),
        (TypeError, lambda: db.entries(type="0x13")),
        (ValueError, lambda: db.entries(type=0x100)),
        (ValueError, lambda: db.entries(type=-1)),
        (TypeError, lambda: tarnwick_dat.decompress_lrs("text")),
        (TypeError, lambda: tarnwick_dat.decompress_lrs(None)),
        (TypeError, lambda: tarnwick_dat.decompress_lrs(12)),
        (TypeError, lambda: tarnwick_dat.Region.unpack("text")),
        (TypeError, lambda: tarnwick_dat.Region.unpack([1, 2, 3])),
        (TypeError, lambda: tarnwick_dat.open(12)),
        (TypeError, lambda: tarnwick_dat.open(regions, True)),
        (TypeError, lambda: tarnwick_dat.open(regions, memory_map="yes")),
        (ValueError, lambda: tarnwick_dat.open("a\0b")),
        (TypeError, lambda: tarnwick_dat.survey("not a database")),
        (TypeError, lambda: tarnwick_dat.Database()),
    ]
    for expected, call in cases:
        with pytest.raises(expected):
            call()
    # numpy-style integers (anything with __index__) are ids too.
    class Index:
        def __index__(self):
            return 0x13000000
    assert db.get_file(Index()) == db.get_file(0x13000000)
    db.close()
