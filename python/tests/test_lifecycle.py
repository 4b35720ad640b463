"""Whole-image operations with progress: commit, resize and compact, against
models, pyvhdi and a progress callable that cancels by raising."""
import os
import subprocess

import pytest

import qlvhd
from conftest import GROUP, MIB, SECTOR, assert_content, exercise
from test_images import pyvhdi_content

SIZE = 8 * MIB
BLOCK = 2 * MIB  # this pyvhdi reads 2 MiB blocks only


class Stop(Exception):
    pass


def recorder():
    calls = []

    def progress(done, total):
        calls.append((done, total))

    return calls, progress


def assert_progress(calls):
    assert calls, "the callable was never called"
    assert all(0 <= done <= total for done, total in calls)
    assert [done for done, _ in calls] == sorted(done for done, _ in calls)


@pytest.fixture
def chain(tmp_path, rng):
    base, child = str(tmp_path / "base.vhd"), str(tmp_path / "child.vhd")
    qlvhd.create(base, SIZE, block_size=BLOCK)
    base_model = bytearray(SIZE)
    with qlvhd.open(base, "r+") as image:
        exercise(image, base_model, rng, 40)
    qlvhd.create(child, parent=base, block_size=BLOCK)
    model = bytearray(base_model)
    with qlvhd.open(child, "r+") as image:
        exercise(image, model, rng, 40)
    return base, child, base_model, model


def test_commit(chain):
    base, child, _, model = chain
    calls, progress = recorder()
    qlvhd.commit(child, progress=progress)
    assert_progress(calls)
    with qlvhd.open(base) as image:
        assert_content(image, model)
    with qlvhd.open(child) as image:  # still linked, and empty
        assert_content(image, model)
        assert qlvhd.info(child)["blocks_allocated"] == 0
    assert pyvhdi_content(base) == model
    with qlvhd.open(child, "r+") as image:
        image.write(SIZE - GROUP, b"\x77" * GROUP)
    model[SIZE - GROUP:] = b"\x77" * GROUP
    qlvhd.commit(child, remove=True)
    assert not os.path.exists(child)
    with qlvhd.open(base) as image:
        assert_content(image, model)


def test_commit_through_several_levels(chain, tmp_path, rng):
    base, child, base_model, model = chain
    mid, top = str(tmp_path / "mid.vhd"), str(tmp_path / "top.vhd")
    qlvhd.create(mid, parent=child, block_size=BLOCK)
    with qlvhd.open(mid, "r+") as image:
        exercise(image, model, rng, 20)
    qlvhd.create(top, parent=mid, block_size=BLOCK)
    with qlvhd.open(top, "r+") as image:
        exercise(image, model, rng, 20)
    other = str(tmp_path / "other.vhd")
    qlvhd.create(other, SIZE)
    with pytest.raises(qlvhd.InvalidError):
        qlvhd.commit(top, base=other)
    qlvhd.commit(top, base=base)
    for image_path in (base, child, mid, top):
        with qlvhd.open(image_path) as image:
            assert_content(image, model)
    for image_path in (child, mid, top):
        assert qlvhd.info(image_path)["blocks_allocated"] == 0
    assert pyvhdi_content(base) == model
    qlvhd.commit(top, base=base, remove=True)
    assert not any(os.path.exists(p) for p in (child, mid, top))
    with qlvhd.open(base) as image:
        assert_content(image, model)


def test_cancelled_commit_reads_as_before(chain):
    base, child, base_model, model = chain

    def stop(done, total):
        raise Stop(done)

    with pytest.raises(Stop):
        qlvhd.commit(child, progress=stop)
    with qlvhd.open(child) as image:
        assert_content(image, model)
    with qlvhd.open(base) as image:
        data = image.read(0, SIZE)
    assert data in (bytes(base_model), bytes(model))  # before, or after


def test_operations_refuse_an_open_image(chain):
    base, child, _, _ = chain
    with qlvhd.open(child, "r+"):
        for call in (lambda: qlvhd.commit(child), lambda: qlvhd.resize(child, 2 * SIZE), lambda: qlvhd.compact(child)):
            with pytest.raises(qlvhd.InUseError):
                call()
    with pytest.raises(qlvhd.InvalidError):
        qlvhd.commit(base)  # not a differencing image


@pytest.mark.parametrize("kind", ["fixed", "dynamic"])
def test_resize(tmp_path, rng, kind):
    path = str(tmp_path / "disk.vhd")
    qlvhd.create(path, SIZE, kind=kind, block_size=BLOCK)
    model = bytearray(SIZE)
    with qlvhd.open(path, "r+") as image:
        exercise(image, model, rng, 40, most=16)
    calls, progress = recorder()
    qlvhd.resize(path, 3 * SIZE, progress=progress)
    model.extend(bytes(2 * SIZE))
    with qlvhd.open(path) as image:
        assert_content(image, model)
    # qemu-img as the independent reader: this pyvhdi sizes a disk by its Original Size, which
    # a resize leaves at the size the image was made with.
    raw = tmp_path / "disk.raw"
    # Not with the sanitizer runtime that the sanitizer build preloads for Python.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    subprocess.run(["qemu-img", "convert", "--image-opts",
                    f"driver=vpc,force_size_calc=current_size,file.filename={path}", "-O", "raw", str(raw)],
                   check=True, capture_output=True, env=env, timeout=120)
    assert raw.read_bytes() == model
    with pytest.raises(qlvhd.InvalidError) as failure:
        qlvhd.resize(path, SIZE // 2, shrink=True)  # data lies in the part to be cut off
    assert failure.value.code == -145 and failure.value.offset >= SIZE // 2
    assert failure.value.offset < SIZE and "past the new end" in str(failure.value)
    with pytest.raises(qlvhd.InvalidError):
        qlvhd.resize(path, SIZE)  # shrinking needs shrink=True
    qlvhd.resize(path, SIZE, shrink=True)
    with qlvhd.open(path) as image:
        assert_content(image, model[:SIZE])
    with pytest.raises(ValueError, match="multiple of 512"):
        qlvhd.resize(path, SIZE + 1)


def test_compact(tmp_path, rng):
    path = str(tmp_path / "disk.vhd")
    qlvhd.create(path, SIZE, block_size=BLOCK)
    model = bytearray(SIZE)
    with qlvhd.open(path, "r+") as image:
        exercise(image, model, rng, 60)
        image.write(BLOCK, bytes(BLOCK))  # a block that holds only zeros
        model[BLOCK:2 * BLOCK] = bytes(BLOCK)
    calls, progress = recorder()
    result = qlvhd.compact(path, progress=progress)
    assert set(result) == {"bytes_before", "bytes_after", "bytes_returned", "blocks_freed", "blocks_moved"}
    assert result["blocks_freed"] >= 1 and result["bytes_after"] < result["bytes_before"]
    assert result["bytes_after"] == os.path.getsize(path)
    with qlvhd.open(path) as image:
        assert_content(image, model)
    assert pyvhdi_content(path) == model
    assert qlvhd.check(path)["result"] == "clean"


def test_cancelled_compact_reads_as_before(tmp_path, rng):
    path = str(tmp_path / "disk.vhd")
    qlvhd.create(path, SIZE, block_size=BLOCK)
    model = bytearray(SIZE)
    with qlvhd.open(path, "r+") as image:
        exercise(image, model, rng, 60)
        image.write(0, bytes(BLOCK))
        model[:BLOCK] = bytes(BLOCK)
    def stop(done, total):
        raise Stop()

    with pytest.raises(Stop):
        qlvhd.compact(path, progress=stop)
    with qlvhd.open(path) as image:
        assert_content(image, model)
    qlvhd.compact(path)  # and it can run again to the end
    with qlvhd.open(path) as image:
        assert_content(image, model)
