"""Read portal data archives (portal.dat) and decode their Region records.

    import tarnwick_dat
    with tarnwick_dat.open("portal.dat") as db:
        for entry in db.entries(type=0x13):
            print(entry.id, db.region(entry.id).name)

A Database is a read-only mapping from file id to the file's bytes: `for id in db` gives the ids
in ascending order, `db[id]` the bytes (KeyError when there is no such file).

Writing: tarnwick_dat.create(path, {id: data, ...}) makes a new archive, and
`with tarnwick_dat.open(path, writable=True) as db: db[id] = data; del db[other]` edits one in
place, committed as one edit at the end of the block (discarded when the block raises).

Errors of the library are exceptions under tarnwick_dat.DatError, one class per kind.
"""

from collections.abc import Mapping as _Mapping
from collections.abc import MutableMapping as _MutableMapping

from ._native import (
    AmbientSTBDesc,
    AmbientSTBEntry,
    BinRead,
    Corruption,
    Database,
    DatError,
    DayGroup,
    DayGroupEntry,
    DecompressionFailed,
    DuplicateId,
    DuplicateNamespacedId,
    Entry,
    GameTime,
    Header,
    InvalidMagic,
    InvalidNamespace,
    Io,
    ModulationSample,
    NotFound,
    Other,
    PathError,
    PathIsADirectory,
    PathNotFound,
    PathPermissionDenied,
    Region,
    RegionMisc,
    RegionParameters,
    SceneDesc,
    SceneType,
    Season,
    SkyDesc,
    SkyTimeOfDay,
    SkyTimeOfDayEntry,
    SoundDesc,
    Survey,
    SurveyCounters,
    TerrainDesc,
    TerrainTex,
    TerrainTexEntry,
    TerrainTextureSet,
    TerrainType,
    TimeOfDay,
    UnsupportedVersion,
    WritableDatabase,
    create,
    WordPair,
    __version__,
    decompress_lrs,
    find_portal_dat,
    open,
    survey,
)

__all__ = [
    "AmbientSTBDesc",
    "AmbientSTBEntry",
    "BinRead",
    "Corruption",
    "Database",
    "DatError",
    "DayGroup",
    "DayGroupEntry",
    "DecompressionFailed",
    "DuplicateId",
    "DuplicateNamespacedId",
    "Entry",
    "GameTime",
    "Header",
    "InvalidMagic",
    "InvalidNamespace",
    "Io",
    "ModulationSample",
    "NotFound",
    "Other",
    "PathError",
    "PathIsADirectory",
    "PathNotFound",
    "PathPermissionDenied",
    "Region",
    "RegionMisc",
    "RegionParameters",
    "SceneDesc",
    "SceneType",
    "Season",
    "SkyDesc",
    "SkyTimeOfDay",
    "SkyTimeOfDayEntry",
    "SoundDesc",
    "Survey",
    "SurveyCounters",
    "TerrainDesc",
    "TerrainTex",
    "TerrainTexEntry",
    "TerrainTextureSet",
    "TerrainType",
    "TimeOfDay",
    "UnsupportedVersion",
    "WordPair",
    "WritableDatabase",
    "create",
    "decompress_lrs",
    "find_portal_dat",
    "open",
    "survey",
]

_Mapping.register(Database)
_MutableMapping.register(WritableDatabase)
