"""Regions: to_dict() against `region --json`, attributes against to_dict(), and decoding."""

import math

import pytest

import tarnwick_dat
from conftest import hex_id, tool_json

NON_FINITE = {"NaN": math.nan, "inf": math.inf, "-inf": -math.inf}


def same_as_json(value, expected, where="region"):
    """to_dict() output against the tool's JSON: the same structure and key order, with the
    non-finite floats that JSON writes as strings being Python floats here."""
    if isinstance(value, float) and isinstance(expected, str):
        assert expected in NON_FINITE, where
        want = NON_FINITE[expected]
        assert (math.isnan(value) and math.isnan(want)) or value == want, where
    elif isinstance(value, dict):
        assert isinstance(expected, dict) and list(value) == list(expected), where
        for key in value:
            same_as_json(value[key], expected[key], f"{where}.{key}")
    elif isinstance(value, list):
        assert isinstance(expected, list) and len(value) == len(expected), where
        for i, (a, b) in enumerate(zip(value, expected)):
            same_as_json(a, b, f"{where}[{i}]")
    else:
        assert type(value) is type(expected) and value == expected, (where, value, expected)


def same_as_attributes(record, data, where="region"):
    """Every attribute of a record object against its to_dict(): field names in order, floats
    as floats, strings as strings, sub-records and lists all the way down."""
    fields = type(record)._fields
    assert list(data) == list(fields), where
    for name in fields:
        value, expected = getattr(record, name), data[name]
        path = f"{where}.{name}"
        if hasattr(type(value), "_fields"):
            same_as_attributes(value, expected, path)
        elif isinstance(value, list):
            assert len(value) == len(expected), path
            for i, (a, b) in enumerate(zip(value, expected)):
                if hasattr(type(a), "_fields"):
                    same_as_attributes(a, b, f"{path}[{i}]")
                else:
                    assert type(a) is type(b) and a == b, f"{path}[{i}]"
        elif isinstance(value, float) and math.isnan(value):
            assert isinstance(expected, float) and math.isnan(expected), path
        else:
            assert type(value) is type(expected) and value == expected, path


def decodable_region_ids(db):
    return [e.id for e in db.entries(type=0x13) if e.id not in (0x13000003, 0x13000004)]


def test_every_region_equals_region_json(archive):
    with tarnwick_dat.open(archive) as db:
        ids = decodable_region_ids(db)
        assert ids
        for file_id in ids:
            document = tool_json(archive, "region", hex_id(file_id))
            assert document["id"] == file_id
            region = db.region(file_id)
            same_as_json(region.to_dict(), document["region"], hex_id(file_id))
            same_as_attributes(region, region.to_dict(), hex_id(file_id))
            unpacked = tarnwick_dat.Region.unpack(db.get_file(file_id))
            assert repr(unpacked.to_dict()) == repr(region.to_dict())  # NaN != NaN


def test_non_finite_floats_and_look_alike_strings(regions):
    with tarnwick_dat.open(regions) as db:
        region = db.region(0x13000001)
    data = region.to_dict()
    assert region.name == data["name"] == "NaN"
    assert region.game_time.label == data["game_time"]["label"] == "inf"
    assert data["game_time"]["names"] == ["-inf", "NaN", "1.5"]
    assert math.isnan(region.parameters.param_3) and math.isnan(data["parameters"]["param_3"])
    assert data["parameters"]["param_6"] == region.parameters.param_6 == -math.inf
    assert data["game_time"]["time_value"] == math.inf
    assert math.isnan(data["sky_desc"]["real_1"]) and data["sky_desc"]["real_2"] == -math.inf
    # Every other record type's to_dict() has the tool's form too.
    assert region.terrain_desc.to_dict() == data["terrain_desc"]
    assert region.sky_desc.day_groups[0].to_dict() == data["sky_desc"]["day_groups"][0]


def test_optional_parts_and_record_objects(regions):
    with tarnwick_dat.open(regions) as db:
        full, partial = db.region(0x13000000), db.region(0x13000002)
    for region in (full, partial):
        assert (region.sky_desc is not None) == bool(region.parts_mask & 0x10)
        assert (region.sound_desc is not None) == bool(region.parts_mask & 0x01)
        assert (region.scene_desc is not None) == bool(region.parts_mask & 0x02)
        assert (region.region_misc is not None) == bool(region.parts_mask & 0x200)
    assert full.sky_desc is not None and partial.region_misc is not None
    assert len(full.parameters.param_table) == 256
    textures = full.terrain_desc.texture_set.terrain_textures
    assert textures and isinstance(textures[0].terrain_tex.max_vertex_hue, int)
    # Sub-objects stay valid after the Region itself is gone.
    tex = textures[0].terrain_tex
    del full, textures
    assert tex.to_dict()["max_vertex_hue"] == tex.max_vertex_hue
    assert full_repr_is_short(partial)
    with pytest.raises(AttributeError):
        partial.name = "changed"


def full_repr_is_short(region):
    text = repr(region)
    return text.startswith("Region(name=") and len(text) < 200


def test_region_of_a_non_region_id_is_a_value_error(regions):
    with tarnwick_dat.open(regions) as db:
        with pytest.raises(ValueError, match="not a Region id"):
            db.region(0x06000001)
