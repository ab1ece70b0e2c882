"""The database as a read-only mapping, the context manager, records that pickle and copy, and
signatures that help() can show."""

import collections.abc
import copy
import pickle
import pydoc
import re

import pytest

import tarnwick_dat


class Raises:
    def __init__(self, cls, match):
        self.cls, self.match = cls, match


def ids(db):
    return [entry.id for entry in db.entries()]


def closed(db):
    db.close()
    return db


NOT_KEYS = [0x13000099, -1, 2**32, "0x13000000", None, 1.5]

# (case, archive, what it does, what it should give: a value from the same database, or Raises).
# The files themselves are held to the tool's `cat` in test_archive.py; get_file is the yardstick.
PROTOCOL = [
    ("a Mapping", "regions", lambda db: isinstance(db, collections.abc.Mapping), lambda db: True),
    ("for id in db: the ids, ascending", "sample", lambda db: list(db), lambda db: sorted(ids(db))),
    ("len", "regions", len, lambda db: len(ids(db))),
    ("db[id] reads as get_file", "regions", lambda db: [db[i] for i in ids(db)],
     lambda db: [db.get_file(i) for i in ids(db)]),
    ("keys() is a set-like view of the ids", "regions", lambda db: db.keys() == set(ids(db)),
     lambda db: True),
    ("items() pairs id and bytes", "regions", lambda db: list(db.items()),
     lambda db: [(i, db.get_file(i)) for i in sorted(ids(db))]),
    ("values() in id order", "regions", lambda db: list(db.values()),
     lambda db: [db.get_file(i) for i in sorted(ids(db))]),
    ("dict(db)", "regions", dict, lambda db: {i: db.get_file(i) for i in ids(db)}),
    ("in, for what is no key", "regions", lambda db: [key in db for key in NOT_KEYS],
     lambda db: [False] * len(NOT_KEYS)),
    ("get() of a file", "regions", lambda db: db.get(0x13000000),
     lambda db: db.get_file(0x13000000)),
    ("get() of no key gives the default", "regions",
     lambda db: [db.get(key, "none") for key in NOT_KEYS] + [db.get(0x13000099)],
     lambda db: ["none"] * len(NOT_KEYS) + [None]),
    ("db[absent id]: NotFound, a KeyError", "regions", lambda db: db[0x13000099],
     Raises(tarnwick_dat.NotFound, "^no file 0x13000099 in the archive$")),
    ("db[no id]: KeyError", "regions", lambda db: db["0x13000000"], Raises(KeyError, "0x13000000")),
    ("db[-1]: KeyError", "regions", lambda db: db[-1], Raises(KeyError, "-1")),
    ("db[2**32]: KeyError", "regions", lambda db: db[2**32], Raises(KeyError, "4294967296")),
    # get() gives the default only for what is not in the archive: damage is raised.
    ("db[damaged id]: Corruption", "bad_chains", lambda db: db[0x06000001],
     Raises(tarnwick_dat.Corruption, "runs past the end of the archive")),
    ("get() of a damaged id: Corruption", "bad_chains", lambda db: db.get(0x06000001),
     Raises(tarnwick_dat.Corruption, "runs past the end of the archive")),
    ("entries(type=-1) names the limit", "regions", lambda db: db.entries(type=-1),
     Raises(ValueError, r"^type -1 is out of range \(0 to 0xff\)$")),
    ("entries(type=0x100) names the limit", "regions", lambda db: db.entries(type=0x100),
     Raises(ValueError, r"^type 256 is out of range \(0 to 0xff\)$")),
    ("with on a closed database", "regions", lambda db: closed(db).__enter__(),
     Raises(ValueError, "closed archive")),
    ("iterating a closed database", "regions", lambda db: iter(closed(db)),
     Raises(ValueError, "closed archive")),
    ("db[id] on a closed database", "regions", lambda db: closed(db)[0x13000000],
     Raises(ValueError, "closed archive")),
    ("keys() of a closed database", "regions", lambda db: closed(db).keys(),
     Raises(ValueError, "closed archive")),
]


@pytest.mark.parametrize("case, archive, does, expected", PROTOCOL, ids=[c[0] for c in PROTOCOL])
def test_protocol(case, archive, does, expected, request, fixtures):
    path = fixtures / "bad_chains.dat" if archive == "bad_chains" else request.getfixturevalue(archive)
    db = tarnwick_dat.open(path)
    try:
        if isinstance(expected, Raises):
            with pytest.raises(expected.cls, match=expected.match):
                does(db)
        else:
            assert does(db) == expected(db)
    finally:
        db.close()


def records(db):
    """Every record the regions archive gives, nested ones included."""
    found = [db.header, *db.entries()]
    survey = tarnwick_dat.survey(db)
    found += [survey.counters, *survey.samples]
    pending = [db.region(i) for i in (0x13000000, 0x13000001, 0x13000002)]
    while pending:
        record = pending.pop()
        found.append(record)
        for name in record._fields:
            value = getattr(record, name)
            for item in value if isinstance(value, list) else [value]:
                if hasattr(item, "_fields"):
                    pending.append(item)
    return found


def test_records_pickle_and_copy(regions):
    with tarnwick_dat.open(regions) as db:
        found = records(db)
    assert {type(r).__name__ for r in found} >= {
        "Header", "Entry", "Region", "GameTime", "TimeOfDay", "Season", "SkyDesc", "DayGroup",
        "SkyTimeOfDay", "SoundDesc", "SceneDesc", "TerrainDesc", "TerrainTex", "WordPair",
        "RegionParameters", "RegionMisc", "SurveyCounters", "ModulationSample"}
    for record in found:
        for made in (pickle.loads(pickle.dumps(record)), copy.copy(record), copy.deepcopy(record)):
            assert type(made) is type(record) and made is not record
            # repr() of the dict: NaN equals itself there, and every field, stored or derived,
            # takes part.
            assert repr(made.to_dict()) == repr(record.to_dict())
    with pytest.raises(ValueError, match="a pickled Entry holds 2 fields, not 6"):
        tarnwick_dat.Entry.__new__(tarnwick_dat.Entry).__setstate__((1, 2))


SIGNATURES = [
    (tarnwick_dat.open,
     "open(path: Optional[str | bytes | os.PathLike] = None, *, memory_map: bool = True, "
     "writable: bool = False) -> object"),
    (tarnwick_dat.Database.get_file,
     "get_file(self: tarnwick_dat.Database, id: int, *, checked: bool = True) -> bytes"),
    (tarnwick_dat.Database.read_file_data,
     "read_file_data(self: tarnwick_dat.Database, offset: int, size: int, *, "
     "checked: bool = True) -> bytes"),
    (tarnwick_dat.Database.region,
     "region(self: tarnwick_dat.Database, id: int, *, checked: bool = True) "
     "-> tarnwick_dat.Region"),
    (tarnwick_dat.Database.entries,
     "entries(self: tarnwick_dat.Database, type: Optional[int] = None) -> Iterator"),
    (tarnwick_dat.decompress_lrs, "decompress_lrs(data: bytes | bytearray | memoryview) -> bytes"),
    (tarnwick_dat.Region.unpack, "unpack(data: bytes | bytearray | memoryview) -> tarnwick_dat.Region"),
]


def test_help_shows_parameter_names_and_types():
    for function, signature in SIGNATURES:
        assert function.__doc__.splitlines()[0] == signature
    # No argument anywhere in the package is shown as a bare `handle` or an `argN`.
    text = pydoc.render_doc(tarnwick_dat, renderer=pydoc.plaintext)
    assert not re.search(r"\bhandle\b|\barg\d\b", text), re.search(r".*(handle|arg\d).*", text)[0]
