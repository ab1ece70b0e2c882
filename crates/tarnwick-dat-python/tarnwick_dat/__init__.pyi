"""Read portal data archives (portal.dat) and decode their Region records."""

import os
from collections.abc import (
    ItemsView,
    Iterable,
    Iterator,
    KeysView,
    Mapping,
    MutableMapping,
    ValuesView,
)
from pathlib import Path
from types import TracebackType
from typing import Any, ClassVar, Literal, SupportsIndex, TypeAlias, overload

from typing_extensions import Self

__version__: str

# What the module reads as bytes: any object with the buffer protocol (array.array and numpy
# arrays too), which typing can name only from Python 3.12 on.
_BytesLike: TypeAlias = bytes | bytearray | memoryview
_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]

# ---- errors -------------------------------------------------------------------------------------

class DatError(Exception):
    """An archive operation failed. str() is a one-line message."""

    debug: str
    """The library's debug form of the error, exactly."""
    def __init__(self, message: str = ..., debug: str = ..., **fields: Any) -> None: ...

class Io(DatError):
    """A read of the archive failed, or the archive shrank while it was open ("the archive changed
    while it was being read")."""

    errno: int | None

class BinRead(DatError): ...

class NotFound(DatError, KeyError):
    id: int

class DuplicateId(DatError):
    id: int

class DuplicateNamespacedId(DatError):
    namespace: str
    file_id: int

class InvalidMagic(DatError):
    text: str

class UnsupportedVersion(DatError):
    version: int

class InvalidNamespace(DatError):
    text: str

class Corruption(DatError):
    text: str

class DecompressionFailed(DatError):
    value: int

class PathError(DatError, OSError):
    """The archive file cannot be used. Also an OSError: errno and strerror are the system's
    (None for a pipe or device, refused before it is read); filename is the path."""

    path: str

class PathNotFound(PathError, FileNotFoundError):
    """No file at the path; also a FileNotFoundError."""

class PathIsADirectory(PathError, IsADirectoryError):
    """The path names a directory; also an IsADirectoryError."""

class PathPermissionDenied(PathError, PermissionError):
    """The file may not be read; also a PermissionError."""

class Other(DatError):
    text: str

# ---- records ------------------------------------------------------------------------------------
# Read-only objects with the records' field names. Words are ints (their 32 bits as read);
# floats are Python floats, NaN and infinities included. to_dict() gives the form the
# tarnwick-dat tool writes as JSON, with non-finite floats kept as floats.

class Header:
    _fields: ClassVar[tuple[str, ...]]
    magic: int
    block_size: int
    file_size: int
    dataset: int
    subset: int
    free_head: int
    free_tail: int
    free_count: int
    root_offset: int
    new_lru: int
    old_lru: int
    use_lru: int
    master_map_id: int
    engine_version: int
    game_version: int
    version_string: bytes
    version_minor: int
    def to_dict(self) -> dict[str, Any]: ...

class Entry:
    _fields: ClassVar[tuple[str, ...]]
    bit_flags: int
    id: int
    offset: int
    size: int
    timestamp: int
    version: int
    compressed: bool
    def to_dict(self) -> dict[str, Any]: ...

class TimeOfDay:
    _fields: ClassVar[tuple[str, ...]]
    value: int
    flag: bool
    name: str
    def to_dict(self) -> dict[str, Any]: ...

class Season:
    _fields: ClassVar[tuple[str, ...]]
    value: int
    name: str
    def to_dict(self) -> dict[str, Any]: ...

class GameTime:
    _fields: ClassVar[tuple[str, ...]]
    time_value: float
    word_1: int
    word_2: int
    word_3: int
    label: str
    times_of_day: list[TimeOfDay]
    names: list[str]
    seasons: list[Season]
    def to_dict(self) -> dict[str, Any]: ...

class DayGroupEntry:
    _fields: ClassVar[tuple[str, ...]]
    word_1: int
    word_2: int
    word_3: int
    word_4: int
    word_5: int
    word_6: int
    word_7: int
    word_8: int
    word_9: int
    def to_dict(self) -> dict[str, Any]: ...

class SkyTimeOfDayEntry:
    _fields: ClassVar[tuple[str, ...]]
    word_1: int
    word_2: int
    word_3: int
    word_4: int
    word_5: int
    word_6: int
    def to_dict(self) -> dict[str, Any]: ...

class SkyTimeOfDay:
    _fields: ClassVar[tuple[str, ...]]
    word_1: int
    word_2: int
    word_3: int
    word_4: int
    word_5: int
    word_6: int
    word_7: int
    word_8: int
    word_9: int
    word_10: int
    word_11: int
    entries: list[SkyTimeOfDayEntry]
    def to_dict(self) -> dict[str, Any]: ...

class DayGroup:
    _fields: ClassVar[tuple[str, ...]]
    group_value: int
    name: str
    entries: list[DayGroupEntry]
    times_of_day: list[SkyTimeOfDay]
    def to_dict(self) -> dict[str, Any]: ...

class SkyDesc:
    _fields: ClassVar[tuple[str, ...]]
    real_1: float
    real_2: float
    day_groups: list[DayGroup]
    def to_dict(self) -> dict[str, Any]: ...

class AmbientSTBEntry:
    _fields: ClassVar[tuple[str, ...]]
    word_1: int
    word_2: int
    word_3: int
    word_4: int
    word_5: int
    def to_dict(self) -> dict[str, Any]: ...

class AmbientSTBDesc:
    _fields: ClassVar[tuple[str, ...]]
    stb_value: int
    entries: list[AmbientSTBEntry]
    def to_dict(self) -> dict[str, Any]: ...

class SoundDesc:
    _fields: ClassVar[tuple[str, ...]]
    ambient_descs: list[AmbientSTBDesc]
    def to_dict(self) -> dict[str, Any]: ...

class SceneType:
    _fields: ClassVar[tuple[str, ...]]
    type_value: int
    values: list[int]
    def to_dict(self) -> dict[str, Any]: ...

class SceneDesc:
    _fields: ClassVar[tuple[str, ...]]
    scene_types: list[SceneType]
    def to_dict(self) -> dict[str, Any]: ...

class TerrainType:
    _fields: ClassVar[tuple[str, ...]]
    name: str
    value: int
    values: list[int]
    def to_dict(self) -> dict[str, Any]: ...

class WordPair:
    _fields: ClassVar[tuple[str, ...]]
    first: int
    second: int
    def to_dict(self) -> dict[str, Any]: ...

class TerrainTex:
    _fields: ClassVar[tuple[str, ...]]
    texture_id: int
    texture_tiling: int
    max_vertex_bright: int
    min_vertex_bright: int
    max_vertex_saturate: int
    min_vertex_saturate: int
    max_vertex_hue: int
    min_vertex_hue: int
    detail_texture_tiling: int
    detail_texture_id: int
    def to_dict(self) -> dict[str, Any]: ...

class TerrainTexEntry:
    _fields: ClassVar[tuple[str, ...]]
    terrain_type: int
    terrain_tex: TerrainTex
    def to_dict(self) -> dict[str, Any]: ...

class TerrainTextureSet:
    _fields: ClassVar[tuple[str, ...]]
    set_value: int
    pair_list_1: list[WordPair]
    pair_list_2: list[WordPair]
    pair_list_3: list[WordPair]
    terrain_textures: list[TerrainTexEntry]
    def to_dict(self) -> dict[str, Any]: ...

class TerrainDesc:
    _fields: ClassVar[tuple[str, ...]]
    terrain_types: list[TerrainType]
    desc_value: int
    texture_set: TerrainTextureSet
    def to_dict(self) -> dict[str, Any]: ...

class RegionMisc:
    _fields: ClassVar[tuple[str, ...]]
    value_1: int
    value_2: int
    value_3: int
    value_4: int
    value_5: int
    value_6: int
    def to_dict(self) -> dict[str, Any]: ...

class RegionParameters:
    _fields: ClassVar[tuple[str, ...]]
    param_1: int
    param_2: int
    param_3: float
    param_4: int
    param_5: int
    param_6: float
    param_7: int
    param_8: int
    param_table: list[int]
    def to_dict(self) -> dict[str, Any]: ...

class Region:
    """A decoded Region record (file ids 0x13000000 to 0x13ffffff)."""

    _fields: ClassVar[tuple[str, ...]]
    head_value_1: int
    head_value_2: int
    head_value_3: int
    name: str
    parameters: RegionParameters
    game_time: GameTime
    parts_mask: int
    sky_desc: SkyDesc | None
    sound_desc: SoundDesc | None
    scene_desc: SceneDesc | None
    terrain_desc: TerrainDesc
    region_misc: RegionMisc | None
    def to_dict(self) -> dict[str, Any]:
        """Exactly the "region" object of `tarnwick-dat region ID --json`, except that
        non-finite floats are floats rather than the strings "NaN", "inf", "-inf"."""
    @staticmethod
    def unpack(data: _BytesLike) -> Region:
        """Decodes the bytes of a Region file. Raises BinRead when they do not decode."""

# ---- survey -------------------------------------------------------------------------------------

class ModulationSample:
    _fields: ClassVar[tuple[str, ...]]
    terrain_type: int
    min_b: int
    max_b: int
    min_s: int
    max_s: int
    min_h: int
    max_h: int
    def to_dict(self) -> dict[str, int]: ...

class SurveyCounters:
    _fields: ClassVar[tuple[str, ...]]
    region_records: int
    terrain_types: int
    nonzero_bright: int
    nonzero_saturate: int
    nonzero_hue: int
    max_bright: int
    max_saturate: int
    max_hue: int
    def to_dict(self) -> dict[str, int]: ...

class Survey:
    """The survey as `tarnwick-dat survey` runs it: Regions in id order, read checked."""

    counters: SurveyCounters
    samples: list[ModulationSample]
    damaged: list[tuple[int, str]]
    """(id, message) of each damaged Region file; left out of the counts."""
    undecodable: list[tuple[int, str]]
    """(id, message) of each Region file that reads whole but does not decode; left out."""
    def report(self) -> str:
        """The report as the tool writes it, ending with its line on damaged Region files."""

# ---- the database -------------------------------------------------------------------------------

class Database(Mapping[int, bytes]):
    """An open archive with its directory loaded. Safe to read from several threads.

    A read-only mapping from file id to the file's bytes (registered as a
    collections.abc.Mapping): iterating gives the ids in ascending order, db[id] the file read
    checked (NotFound, a KeyError, when there is none); keys(), values(), items() and get()
    are the Mapping's."""

    header: Header
    path: str
    archive_size: int
    closed: bool
    def __len__(self) -> int: ...
    def __contains__(self, id: object) -> bool: ...
    def __getitem__(self, id: int) -> bytes: ...
    def __iter__(self) -> Iterator[int]: ...
    def entries(self, type: SupportsIndex | None = None) -> Iterator[Entry]:
        """Directory entries in id order; with `type` (0 to 0xff), those whose id's top byte
        it is."""
    def get_file(self, id: SupportsIndex, *, checked: bool = True) -> bytes:
        """The file's bytes, decompressed when stored compressed. NotFound for an unknown id;
        Corruption for a chain that loops or runs past the end of the archive, or a stream that
        stops before its announced size; Io when the archive shrank while it was open.
        checked=False: exactly what the reader gathers."""
    def read_file_data(
        self, offset: SupportsIndex, size: SupportsIndex, *, checked: bool = True
    ) -> bytes:
        """`size` bytes gathered from the block chain that starts at `offset`, checked."""
    def region(self, id: SupportsIndex, *, checked: bool = True) -> Region:
        """The Region with this id, decoded from its checked read. ValueError for an id outside
        0x13xxxxxx; BinRead when it does not decode."""
    def close(self) -> None: ...
    def __enter__(self) -> Self:
        """ValueError when the database is closed, as files do."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> Literal[False]: ...

class WritableDatabase(MutableMapping[int, bytes]):
    """An archive open for an edit: open(path, writable=True). A mutable mapping from file id to
    the file's bytes; changes are staged and applied by commit() as one edit, whole or not at
    all, or at the end of a with-block that does not raise (discarded when it raises). The
    archive's lock is held while it is open."""

    header: Header
    path: str
    closed: bool
    def __len__(self) -> int: ...
    def __contains__(self, id: object) -> bool: ...
    def __getitem__(self, id: int) -> bytes: ...
    def __setitem__(self, id: int, data: _BytesLike) -> None: ...
    def __delitem__(self, id: int) -> None: ...
    def __iter__(self) -> Iterator[int]: ...
    def keys(self) -> KeysView[int]: ...
    def values(self) -> ValuesView[bytes]: ...
    def items(self) -> ItemsView[int, bytes]: ...
    def get(self, id: object, default: Any = None) -> Any: ...
    def put(self, id: SupportsIndex, data: _BytesLike, *, compress: bool = False) -> None:
        """Stages the file, LRS-compressed where that is smaller with compress=True."""
    def commit(self) -> None:
        """Applies the staged changes as one edit; on failure the archive is as it was."""
    def discard(self) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> Literal[False]: ...

@overload
def open(
    path: _Path | None = None, *, memory_map: bool = True, writable: Literal[False] = False
) -> Database: ...
@overload
def open(
    path: _Path | None = None, *, memory_map: bool = True, writable: Literal[True]
) -> WritableDatabase:
    """Opens an archive and loads its directory, refusing what the tool refuses (PathError: a
    missing file is also a FileNotFoundError, a directory an IsADirectoryError; a pipe is
    refused at once); with no path, TARNWICK_PORTAL_DAT (used or refused), else
    (for the module in its build tree only) dats/portal.dat beside the library's sources, else
    FileNotFoundError. writable=True opens
    it for an edit (another holder of its lock: PathError with errno EWOULDBLOCK)."""

def create(
    path: _Path,
    files: Mapping[int, _BytesLike] | Iterable[tuple[int, _BytesLike]],
    *,
    block_size: int | None = None,
    compress: bool = False,
    like: _Path | None = None,
) -> None:
    """Writes a new archive of `files` under a temporary name and renames it into place.
    block_size defaults to 1024. like=PATH makes it like that archive, as `tarnwick-dat create
    --like` does: its header words, its block size unless block_size is given, and for each id
    it holds the entry's timestamp, version and flag words, and compression where it stores the
    file compressed (other ids get 0 words); it is opened as open() opens an archive, with its
    errors. ValueError for two files of one id, OverflowError past 4 GiB."""

def find_portal_dat() -> Path | None:
    """TARNWICK_PORTAL_DAT if it exists, else (for the module in its build tree only)
    dats/portal.dat beside the library's sources."""

def decompress_lrs(data: _BytesLike) -> bytes:
    """Decompresses LRS-compressed bytes; malformed input gives shorter output, never an error."""

def survey(db: Database) -> Survey:
    """The vertex-modulation survey over every Region of the archive, in id order, read checked;
    damaged Region files are left out and listed in Survey.damaged."""
