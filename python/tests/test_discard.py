"""Image.discard: ranges that read as zeros and give their space back, over
every kind and a differencing image, against a model of the disk."""
import os

import pytest

import qlvhd
from conftest import MIB, SECTOR, assert_content


def allocated(path):
    return os.stat(path).st_blocks * 512


@pytest.mark.parametrize("kind", ["fixed", "dynamic"])
def test_discard_reads_zeros_and_gives_space_back(tmp_path, rng, kind):
    path = str(tmp_path / "disk.vhd")
    qlvhd.create(path, 8 * MIB, kind=kind)
    data = rng.randbytes(8 * MIB)
    model = bytearray(data)
    with qlvhd.open(path, "r+") as image:
        image.write(0, data)
        image.flush()
        before = allocated(path)
        image.discard(2 * MIB, 4 * MIB)  # zero and free
        model[2 * MIB:6 * MIB] = bytes(4 * MIB)
        image.discard(7 * MIB, 64 * SECTOR, free=False)  # zeros written, the space stays
        model[7 * MIB:7 * MIB + 64 * SECTOR] = bytes(64 * SECTOR)
        assert_content(image, model)
        assert allocated(path) <= before - 4 * MIB + 8192
    assert qlvhd.check(path)["result"] == "clean"
    with qlvhd.open(path) as image:
        assert_content(image, model)


def test_differencing_image_keeps_hiding_its_parent(tmp_path, rng):
    base, child = str(tmp_path / "base.vhd"), str(tmp_path / "child.vhd")
    qlvhd.create(base, 4 * MIB)
    data = rng.randbytes(4 * MIB)
    with qlvhd.open(base, "r+") as image:
        image.write(0, data)
    qlvhd.create(child, parent=base)
    with qlvhd.open(child, "r+") as image:
        image.discard(MIB, MIB, zero=False)  # a trim: still zeros over the parent's data
        assert image.read(MIB, MIB) == bytes(MIB)
        assert image.read(0, MIB) == data[:MIB]
    with qlvhd.open(child) as image:
        assert image.read(MIB, MIB) == bytes(MIB)
    assert qlvhd.check(child)["result"] == "clean"


def test_refusals(tmp_path):
    path = str(tmp_path / "disk.vhd")
    qlvhd.create(path, 4 * MIB)
    with qlvhd.open(path, "r+") as image:
        with pytest.raises(ValueError):
            image.discard(0, SECTOR, zero=False, free=False)
        with pytest.raises(qlvhd.InvalidError):
            image.discard(1, SECTOR)  # not a whole sector
        with pytest.raises(qlvhd.InvalidError):
            image.discard(4 * MIB - SECTOR, 2 * SECTOR)  # past the end
    with qlvhd.open(path) as image:
        with pytest.raises(qlvhd.AccessDeniedError):
            image.discard(0, MIB)
