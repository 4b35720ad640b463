"""Round trips against an in-memory model for every kind and a chain, with
pyvhdi (libvhdi) and the fixtures as independent readers."""
import array
import hashlib
import os

import pytest

import qlvhd
from conftest import GROUP, MIB, SECTOR, assert_content, exercise

# Sizes that do not end on a block boundary.
SIZE = 6 * MIB + 3 * GROUP

KINDS = [
    ("fixed", 2 * MIB),
    ("dynamic", 2 * MIB),
    ("dynamic", 512 * 1024),
    ("dynamic", 64 * 1024),
]


def pyvhdi_content(path, parents=()):
    """The whole disk as libvhdi reads it; parents: from the image's parent down."""
    pyvhdi = pytest.importorskip("pyvhdi")
    files = [pyvhdi.file() for _ in range(1 + len(parents))]
    for handle, name in zip(files, [path, *parents]):
        handle.open(name)
    for child, parent in zip(files, files[1:]):
        child.set_parent(parent)
    try:
        return files[0].read_buffer_at_offset(files[0].get_media_size(), 0)
    finally:
        for handle in files:
            handle.close()


@pytest.mark.parametrize("kind,block_size", KINDS)
def test_round_trip_against_model(tmp_path, rng, kind, block_size):
    path = str(tmp_path / "disk.vhd")
    qlvhd.create(path, SIZE, kind=kind, block_size=block_size)
    model = bytearray(SIZE)
    with qlvhd.open(path, "r+") as image:
        assert (image.kind, image.size, image.read_only) == (kind, SIZE, False)
        assert image.block_size == (None if kind == "fixed" else block_size)
        assert image.parent is None
        assert os.path.samefile(image.path, path)
        assert image.read(0, SIZE) == bytes(SIZE)  # a new disk reads as zeros
        exercise(image, model, rng, 300)
        identity = image.unique_id
    with qlvhd.open(path) as image:
        assert image.unique_id == identity
        assert image.read_only
        assert_content(image, model)
    if block_size == 2 * MIB:
        assert pyvhdi_content(path) == model


def test_any_buffer_is_used_in_place(tmp_path):
    numpy = pytest.importorskip("numpy")
    path = str(tmp_path / "disk.vhd")
    qlvhd.create(path, 4 * MIB)
    words = numpy.arange(2048, dtype=numpy.uint32)  # 8 KiB
    with qlvhd.open(path, "r+") as image:
        assert image.write(0, words) == words.nbytes
        assert image.write(words.nbytes, array.array("B", b"\x5a" * SECTOR)) == SECTOR
        assert image.write(MIB, memoryview(b"\xa5" * 4 * SECTOR)[SECTOR:3 * SECTOR]) == 2 * SECTOR
        target = numpy.zeros(2048, dtype=numpy.uint32)
        assert image.readinto(0, target) == target.nbytes
        assert (target == words).all()
        frame = bytearray(4 * SECTOR)
        assert image.readinto(MIB - SECTOR, memoryview(frame)[SECTOR:]) == 3 * SECTOR
        assert frame == bytes(2 * SECTOR) + b"\xa5" * 2 * SECTOR
        with pytest.raises((BufferError, ValueError, TypeError)):
            image.readinto(0, numpy.zeros((64, 64), dtype=numpy.uint8)[:, ::2])  # not contiguous
        with pytest.raises(BufferError):
            image.readinto(0, b"\0" * SECTOR)  # not writable


def test_chain_of_three(tmp_path, rng):
    """A base and two differencing levels, each written and checked at every level."""
    paths = [str(tmp_path / name) for name in ("base.vhd", "middle.vhd", "top.vhd")]
    qlvhd.create(paths[0], SIZE)
    models = []
    model = bytearray(SIZE)
    for level, path in enumerate(paths):
        if level > 0:
            qlvhd.create(path, parent=paths[level - 1])
        with qlvhd.open(path, "r+") as image:
            assert image.kind == ("dynamic" if level == 0 else "differencing")
            assert image.size == SIZE
            assert_content(image, model)  # a new child shows its parent's disk
            exercise(image, model, rng, 150)
        models.append(bytearray(model))
    with qlvhd.open(paths[2]) as top:
        chain = [top, top.parent, top.parent.parent]
        assert chain[2].parent is None
        for image, path, expected in zip(chain, reversed(paths), reversed(models)):
            assert os.path.samefile(image.path, path)
            assert_content(image, expected)
        assert chain[1].unique_id != chain[2].unique_id
    assert pyvhdi_content(paths[2], [paths[1], paths[0]]) == models[2]
    assert pyvhdi_content(paths[1], [paths[0]]) == models[1]


def test_child_given_an_image_as_parent(tmp_path):
    base, child = tmp_path / "base.vhd", tmp_path / "child.vhd"  # os.PathLike paths
    qlvhd.create(base, 2 * MIB, kind="fixed")
    with qlvhd.open(base) as parent:
        qlvhd.create(child, parent=parent)
    with qlvhd.open(child) as image:
        assert image.kind == "differencing"
        assert image.parent.kind == "fixed"
        assert os.path.samefile(image.parent.path, base)


@pytest.mark.parametrize("name,digest", [
    ("qemu-dynamic-ext2-4m.vhd", "870be7ae16c1fa8faab05c6eb9205dc9a7ae35c5f552c5cf8a267c0bc6a5cb99"),
    ("windows-fixed-10m.vhd", "fa0490edf13cf9699ac7ead2b2024f2ec7921f583ff824039bca0529055e409d"),
    ("windows-dynamic-512m.vhd", "c461afded0b54cc1cfb5441e08f4d7f9d699d2eff7d9526d1cf6ad227da26683"),
])
def test_images_of_other_tools(fixture_image, name, digest):
    """What qemu-img and libvhdi both read from images other programs made."""
    with qlvhd.open(fixture_image(name)) as image:
        hasher = hashlib.sha256()
        buffer = bytearray(4 * MIB)
        for offset in range(0, image.size, len(buffer)):
            view = memoryview(buffer)[:min(len(buffer), image.size - offset)]
            image.readinto(offset, view)
            hasher.update(view)
        assert hasher.hexdigest() == digest


@pytest.mark.parametrize("kind", ["fixed", "dynamic"])
def test_unbuffered_with_buffers_at_any_address(tmp_path, rng, kind):
    """Direct I/O where the file allows it; buffers need no particular alignment."""
    path = str(tmp_path / "disk.vhd")
    qlvhd.create(path, SIZE, kind=kind)
    model = bytearray(SIZE)
    with qlvhd.open(path, "r+", cache_blocks=2, unbuffered=True) as image:
        for _ in range(40):
            offset, length = rng.randrange(0, SIZE // SECTOR - 8) * SECTOR, rng.randrange(1, 8) * SECTOR
            skew = rng.randrange(1, 64)
            source = bytearray(skew) + rng.randbytes(length)
            image.write(offset, memoryview(source)[skew:])
            model[offset:offset + length] = source[skew:]
            target = bytearray(length + skew)
            image.readinto(offset, memoryview(target)[skew:])
            assert target[skew:] == model[offset:offset + length]
    with qlvhd.open(path) as image:
        assert_content(image, model)
