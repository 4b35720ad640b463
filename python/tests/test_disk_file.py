"""DiskFile: the virtual disk as an io.RawIOBase, at any offset and length."""
import errno
import hashlib
import io
import os
import shutil
import tarfile

import pytest

import qlvhd
from conftest import MIB, SECTOR

SIZE = 3 * MIB + 5 * SECTOR


@pytest.fixture(params=["fixed", "dynamic", "differencing"])
def disk(request, tmp_path):
    """An image of each kind with known content, and that content."""
    model = bytearray(os.urandom(SIZE))
    model[MIB:2 * MIB] = bytes(MIB)  # a stretch that stays a hole in the sparse kinds
    path = str(tmp_path / "disk.vhd")
    if request.param == "differencing":
        base = str(tmp_path / "base.vhd")
        qlvhd.create(base, SIZE, block_size=512 * 1024)
        with qlvhd.open(base, "r+") as image:
            image.write(0, model[:SIZE // 2 // SECTOR * SECTOR])
        qlvhd.create(path, parent=base, block_size=512 * 1024)
        with qlvhd.open(path, "r+") as image:
            start = SIZE // 2 // SECTOR * SECTOR
            image.write(start, model[start:])
    else:
        qlvhd.create(path, SIZE, kind=request.param, block_size=1 * MIB)
        with qlvhd.open(path, "r+") as image:
            image.write(0, model)
    return path, model


def test_copyfileobj_out_and_in(disk, tmp_path):
    path, model = disk
    raw = tmp_path / "disk.raw"
    with qlvhd.open_disk(path) as source, open(raw, "wb") as target:
        assert isinstance(source, io.RawIOBase)
        assert (source.readable(), source.writable(), source.seekable()) == (True, False, True)
        shutil.copyfileobj(source, target, 100_000)  # a length that is not whole sectors
    assert raw.read_bytes() == model
    replacement = os.urandom(SIZE)
    raw.write_bytes(replacement)
    with open(raw, "rb") as source, qlvhd.open_disk(path, "r+") as target:
        shutil.copyfileobj(source, target, 77_777)
        assert target.tell() == SIZE
    with qlvhd.open_disk(path) as again:
        assert hashlib.sha256(again.read()).digest() == hashlib.sha256(replacement).digest()


def test_random_unaligned_access_against_model(disk, rng):
    path, model = disk
    with qlvhd.open(path, "r+") as image, image.as_file() as disk_file:
        for _ in range(600):
            choice = rng.random()
            if choice < 0.2:
                whence = rng.choice([0, 1, 2])
                base = {0: 0, 1: disk_file.tell(), 2: SIZE}[whence]
                target = rng.randrange(0, SIZE + 2 * SECTOR)
                assert disk_file.seek(target - base, whence) == target
            position = disk_file.tell()
            length = rng.choice([1, 7, SECTOR - 1, SECTOR, SECTOR + 1, rng.randrange(0, 3 * SECTOR), rng.randrange(0, 70_000)])
            end = min(position + length, SIZE)
            if choice < 0.55:
                assert disk_file.read(length) == bytes(model[position:end])
            elif position < SIZE and length > 0:
                data = os.urandom(length)
                assert disk_file.write(data) == end - position
                model[position:end] = data[:end - position]
            assert disk_file.tell() == max(end, position)
        disk_file.seek(0)
        assert disk_file.readall() == model
    assert disk_file.closed and image.closed
    with qlvhd.open(path) as image:
        assert image.read(0, SIZE) == model


def test_file_system_parsers_use_it(tmp_path):
    """tarfile writes an archive into the disk and reads it back through another file object."""
    path = str(tmp_path / "disk.vhd")
    qlvhd.create(path, 4 * MIB)
    members = {"a.txt": b"first member\n", "b.bin": os.urandom(12_345)}
    with qlvhd.open_disk(path, "r+") as disk_file:
        with tarfile.open(fileobj=disk_file, mode="w") as archive:
            for name, data in members.items():
                info = tarfile.TarInfo(name)
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
    with qlvhd.open(path) as image:
        with tarfile.open(fileobj=io.BufferedReader(image.as_file()), mode="r") as archive:
            assert {member.name: archive.extractfile(member).read() for member in archive} == members


def test_ext2_superblock_of_a_fixture(fixture_image):
    with qlvhd.open_disk(fixture_image("qemu-dynamic-ext2-4m.vhd")) as disk_file:
        disk_file.seek(1024 + 56)  # the superblock's magic, inside a sector
        assert disk_file.read(2) == b"\x53\xef"


def test_ends_and_refusals(tmp_path):
    path = str(tmp_path / "disk.vhd")
    qlvhd.create(path, 1 * MIB)
    with qlvhd.open_disk(path, "r+") as disk_file:
        assert disk_file.name == path and disk_file.mode == "r+b"
        disk_file.seek(MIB - 3)
        assert disk_file.write(b"abcdef") == 3  # clipped at the end
        assert disk_file.read(10) == b""
        with pytest.raises(OSError) as failure:
            disk_file.write(b"x")
        assert failure.value.errno == errno.ENOSPC
        with pytest.raises(ValueError):
            disk_file.seek(-1)
        with pytest.raises(ValueError):
            disk_file.seek(0, 3)
        with pytest.raises(io.UnsupportedOperation):
            disk_file.truncate(10)
        with pytest.raises(io.UnsupportedOperation):
            disk_file.fileno()
        disk_file.seek(MIB - 3)
        assert disk_file.read() == b"abc"
    with qlvhd.open_disk(path) as disk_file:
        assert disk_file.mode == "rb" and not disk_file.writable()
        with pytest.raises(io.UnsupportedOperation):
            disk_file.write(b"x")
    assert disk_file.closed and disk_file.image.closed
    with pytest.raises(ValueError):
        disk_file.read(1)
