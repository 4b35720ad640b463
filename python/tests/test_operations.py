"""Whole-image operations: repair and set_parent."""
import os

import pytest

import qlvhd
from conftest import MIB, SECTOR

SIZE = 4 * MIB


def make_image(path, rng, kind="dynamic"):
    model = bytearray(SIZE)
    qlvhd.create(path, SIZE, kind=kind, block_size=512 * 1024)
    with qlvhd.open(path, "r+") as image:
        for block in (0, 3, 5):
            data = rng.randbytes(8 * SECTOR)
            image.write(block * 512 * 1024 + SECTOR, data)
            model[block * 512 * 1024 + SECTOR:block * 512 * 1024 + 9 * SECTOR] = data
    return model


def flip(path, offset):
    with open(path, "r+b") as file:
        file.seek(offset, os.SEEK_END if offset < 0 else os.SEEK_SET)
        byte = file.read(1)
        file.seek(-1, os.SEEK_CUR)
        file.write(bytes([byte[0] ^ 0xFF]))


def file_bytes(path):
    with open(path, "rb") as file:
        return file.read()


def test_repair_rebuilds_a_damaged_trailing_footer(tmp_path, rng):
    path = str(tmp_path / "disk.vhd")
    model = make_image(path, rng)
    flip(path, -SECTOR + 64)  # the trailing footer's checksum
    assert qlvhd.check(path)["result"] == "corrupt"
    damaged = file_bytes(path)
    planned = qlvhd.repair(path, dry_run=True)
    assert planned["dry_run"] and planned["actions"] and file_bytes(path) == damaged
    done = qlvhd.repair(path)
    assert [action["code"] for action in done["actions"]] == [action["code"] for action in planned["actions"]]
    assert all(action["message"] for action in done["actions"]) and done["bytes_lost"] == 0
    assert qlvhd.check(path)["result"] == "clean"
    with qlvhd.open(path) as image:
        assert image.read(0, SIZE) == model
    assert qlvhd.repair(path)["actions"] == []  # nothing left to do


def test_repair_refusals(tmp_path, rng):
    path = str(tmp_path / "disk.vhd")
    make_image(path, rng)
    with qlvhd.open(path):
        with pytest.raises(qlvhd.InUseError) as failure:
            qlvhd.repair(path)
        assert failure.value.code == -32
    flip(path, -SECTOR + 64)
    flip(path, 65)  # both footer copies, each its own way: no sound fix
    damaged = file_bytes(path)
    with pytest.raises(qlvhd.InvalidError) as failure:
        qlvhd.repair(path)
    assert failure.value.code == -87 and "neither footer copy is sound" in str(failure.value)
    assert file_bytes(path) == damaged
    with pytest.raises(FileNotFoundError):
        qlvhd.repair(str(tmp_path / "missing.vhd"))


def test_repair_gives_back_a_checksum_that_both_footer_copies_share(tmp_path, rng):
    path = str(tmp_path / "disk.vhd")
    model = make_image(path, rng)
    clean = file_bytes(path)
    flip(path, -SECTOR + 64)
    flip(path, 64)  # alike in both copies, every other field as the file has it
    assert qlvhd.check(path)["result"] == "corrupt"
    qlvhd.repair(path)
    assert file_bytes(path) == clean
    assert qlvhd.check(path)["result"] == "clean"
    with qlvhd.open(path) as image:
        assert image.read(0, SIZE) == model


def test_set_parent_after_a_move(tmp_path, rng):
    base, child = str(tmp_path / "base.vhd"), str(tmp_path / "child.vhd")
    model = make_image(base, rng)
    qlvhd.create(child, parent=base)
    moved = str(tmp_path / "moved.vhd")
    os.rename(base, moved)
    with pytest.raises(FileNotFoundError):
        qlvhd.open(child)
    assert qlvhd.set_parent(child, moved) == {"unique_id_differed": False, "time_stamp_differed": False,
                                               "relinked": False}
    with qlvhd.open(child) as image:
        assert os.path.samefile(image.parent.path, moved)
        assert image.read(0, SIZE) == model
    assert qlvhd.info(child)["parent"]["matches"]


def test_set_parent_to_another_image(tmp_path, rng):
    base, other, child = (str(tmp_path / name) for name in ("base.vhd", "other.vhd", "child.vhd"))
    make_image(base, rng)
    other_model = make_image(other, rng)
    qlvhd.create(child, parent=base)
    before = file_bytes(child)
    with pytest.raises(qlvhd.InvalidError) as failure:
        qlvhd.set_parent(child, other)
    assert failure.value.code == -87 and "Unique Id differs" in str(failure.value)
    assert file_bytes(child) == before
    with qlvhd.open(other) as parent:
        result = qlvhd.set_parent(child, parent, force=True)  # an Image names its path
    assert result["relinked"] and result["unique_id_differed"]
    with qlvhd.open(child) as image:
        assert image.read(0, SIZE) == other_model
