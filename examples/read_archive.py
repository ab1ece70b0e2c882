#!/usr/bin/python3
"""Prints what an archive holds: its header, its files per type, its largest files and its
Regions by name; writes one file out when asked.

    examples/read_archive.py ARCHIVE [ID OUT]

The archive is a read-only mapping from file id to bytes, so the usual dict idioms apply.
Needs the tarnwick_dat package (see README.md); the type checks in the tests run mypy over it.
"""

import sys
from collections import Counter

import tarnwick_dat


def summary(db: tarnwick_dat.Database) -> list[str]:
    lines = [f"{db.path}: {len(db)} files, block size {db.header.block_size}"]
    per_type = Counter(file_id >> 24 for file_id in db)
    lines += [f"  type {file_type:#04x}: {count} files" for file_type, count in sorted(per_type.items())]
    largest = sorted(db.entries(), key=lambda entry: entry.size, reverse=True)[:3]
    lines += [f"  largest: {entry.id:#010x}, {entry.size} bytes stored" for entry in largest]
    for entry in db.entries(type=0x13):
        try:
            region: tarnwick_dat.Region = db.region(entry.id)
        except tarnwick_dat.DatError as error:
            lines.append(f"  Region {entry.id:#010x}: {error}")
            continue
        textures = region.terrain_desc.texture_set.terrain_textures
        lines.append(f"  Region {entry.id:#010x}: {region.name!r}, {len(textures)} terrain textures")
    return lines


def main(argv: list[str]) -> int:
    if len(argv) not in (2, 4):
        print(f"usage: {argv[0]} ARCHIVE [ID OUT]", file=sys.stderr)
        return 2
    try:
        with tarnwick_dat.open(argv[1]) as db:
            print("\n".join(summary(db)))
            if len(argv) == 4:
                file_id = int(argv[2], 16)
                data: bytes | None = db.get(file_id)
                if data is None:
                    print(f"read_archive.py: no file {file_id:#010x} in the archive", file=sys.stderr)
                    return 1
                with open(argv[3], "wb") as out:
                    out.write(data)
    except (tarnwick_dat.DatError, OSError, ValueError) as error:
        print(f"read_archive.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
