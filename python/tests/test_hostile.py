"""Damaged files through the binding: every call gives a result or a
qlvhd.Error, never a crash (run under AddressSanitizer in the sanitizer build)."""
import os

import pytest

import qlvhd
from conftest import MIB, SECTOR

FIXTURES = ["qemu-dynamic-ext2-4m.vhd", "windows-fixed-10m.vhd", "qemu-dynamic-100k.vhd",
            "windows-differencing-4m-noparent.vhd", "differencing-100k-of-qemu-dynamic-100k.vhd"]


def variants(data, rng):
    """Truncations and flipped bytes at the places that describe the image."""
    size = len(data)
    for cut in sorted({1, SECTOR - 1, SECTOR, 1024, 1536, 4096, size // 2, size - SECTOR, size - 1}):
        if 0 < cut < size:
            yield f"cut at {cut}", data[:cut]
    for offset in [0, 8, 16, 24, 48, 60, 64, 512 + 8, 512 + 16, 512 + 28, 512 + 32, 512 + 36, 1536, 1540,
                   size - SECTOR + 48, size - SECTOR + 60, size - SECTOR + 64]:
        if offset < size:
            damaged = bytearray(data)
            damaged[offset] ^= 0xFF
            yield f"byte {offset} flipped", bytes(damaged)
    for index in range(8):
        damaged = bytearray(data)
        damaged[rng.randrange(size)] = rng.randrange(256)
        yield f"random byte {index}", bytes(damaged)


def use(path):
    """Everything a script would do with a file it was handed."""
    for call in (lambda: qlvhd.info(path, chain=True), lambda: qlvhd.check(path)):
        try:
            call()
        except qlvhd.Error:
            pass
    try:
        image = qlvhd.open(path)
    except qlvhd.Error as error:
        assert error.code < 0 and error.line > 0
        return
    with image, image.as_file() as disk:
        while disk.read(MIB):
            pass
        disk.seek(image.size - 3)
        assert len(disk.read(10)) == 3


@pytest.mark.parametrize("name", FIXTURES)
def test_damaged_fixtures(tmp_path, fixture_image, rng, name):
    with open(fixture_image(name), "rb") as source:
        data = source.read()
    path = str(tmp_path / "damaged.vhd")
    for label, content in variants(data, rng):
        with open(path, "wb") as target:
            target.write(content)
        try:
            use(path)
        except AssertionError as failure:
            raise AssertionError(f"{label}: {failure}") from failure
        os.remove(path)
