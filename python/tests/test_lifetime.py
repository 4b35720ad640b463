"""Closing, using closed images, collection, and views of parents."""
import gc

import pytest

import qlvhd
from conftest import MIB, SECTOR


@pytest.fixture
def chain(tmp_path):
    base, child = str(tmp_path / "base.vhd"), str(tmp_path / "child.vhd")
    qlvhd.create(base, 2 * MIB)
    with qlvhd.open(base, "r+") as image:
        image.write(0, b"B" * SECTOR)
    qlvhd.create(child, parent=base)
    return base, child


def closed_calls(image):
    return [lambda: image.read(0, SECTOR), lambda: image.readinto(0, bytearray(SECTOR)),
            lambda: image.write(0, bytes(SECTOR)), image.flush, lambda: image.parent,
            lambda: image.as_file().read(10)]


def test_close_twice_and_use_after_close(chain):
    _, child = chain
    image = qlvhd.open(child, "r+")
    disk_file = image.as_file()
    image.close()
    image.close()  # harmless
    assert image.closed and "closed" in repr(image)
    for call in closed_calls(image):
        with pytest.raises(ValueError, match="closed image"):
            call()
    with pytest.raises(ValueError, match="closed"):
        disk_file.read(1)
    disk_file.close()  # its image was closed (and flushed) already
    assert disk_file.closed
    assert image.size == 2 * MIB and image.kind == "differencing"  # what it was stays readable


def test_context_manager_closes_on_error(chain):
    _, child = chain
    with pytest.raises(RuntimeError):
        with qlvhd.open(child, "r+") as image:
            raise RuntimeError("inside")
    assert image.closed
    qlvhd.open(child, "r+").close()  # the lock is free again


def test_collected_image_is_written_back_and_released(chain):
    _, child = chain
    image = qlvhd.open(child, "r+")
    image.write(SECTOR, b"C" * SECTOR)
    del image
    gc.collect()
    # Reopening read-write would fail with InUseError while the first open held the file.
    with qlvhd.open(child, "r+") as again:
        assert again.read(0, 2 * SECTOR) == b"B" * SECTOR + b"C" * SECTOR


def test_parent_view_keeps_the_chain_open(chain):
    base, child = chain
    image = qlvhd.open(child)
    parent = image.parent
    assert image.parent is parent  # one view per parent
    assert parent.read_only and parent.kind == "dynamic"
    del image
    gc.collect()
    assert not parent.closed
    assert parent.read(0, SECTOR) == b"B" * SECTOR
    with pytest.raises(qlvhd.InUseError):
        qlvhd.open(base, "r+")  # the chain still holds its parent
    del parent
    gc.collect()
    qlvhd.open(base, "r+").close()


def test_closing_the_child_closes_its_parents_views(chain):
    _, child = chain
    image = qlvhd.open(child)
    parent = image.parent
    image.close()
    assert parent.closed
    with pytest.raises(ValueError, match="closed image"):
        parent.read(0, SECTOR)


def test_closing_a_parent_view_leaves_the_child(chain):
    _, child = chain
    with qlvhd.open(child) as image:
        image.parent.close()
        assert image.parent.closed and not image.closed
        assert image.read(0, SECTOR) == b"B" * SECTOR


def test_file_objects_and_their_image(chain):
    _, child = chain
    with qlvhd.open(child) as image:
        with image.as_file() as disk_file:
            assert disk_file.read(3) == b"BBB"
        assert disk_file.closed and not image.closed  # as_file leaves the image open
    disk_file = qlvhd.open_disk(child)
    image = disk_file.image
    disk_file.close()
    assert image.closed  # open_disk's file owns its image
    disk_file = qlvhd.open_disk(child, "r+")
    disk_file.write(b"x")
    del disk_file  # io's finaliser closes the file and so the image
    gc.collect()
    with qlvhd.open(child, "r+") as again:
        assert again.read(0, SECTOR) == b"x" + b"B" * (SECTOR - 1)


def test_failed_open_leaves_nothing_held(tmp_path, fixture_image):
    path = fixture_image("qemu-dynamic-100k.vhd")
    for _ in range(3):
        with pytest.raises(qlvhd.InvalidError):
            qlvhd.open(path, "r+")
    good = str(tmp_path / "good.vhd")
    qlvhd.create(good, MIB)
    with pytest.raises(MemoryError):
        qlvhd.open(good, "r+", cache_blocks=2**32 - 1)
    qlvhd.open(good, "r+").close()  # the failed open let the file go
