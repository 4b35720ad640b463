"""Threads: one image each, several on one image (the binding takes them in
turn), a close racing with use, and the GIL given up inside library calls."""
import random
import sys
import threading
import time

import pytest

import qlvhd
from conftest import GROUP, MIB, SECTOR, assert_content, exercise

THREADS = 4
SIZE = 4 * MIB


def run_threads(target, count=THREADS):
    errors = []

    def guarded(index):
        try:
            target(index)
        except BaseException as error:  # reported below, in the test's own thread
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]


def test_several_threads_on_several_images(tmp_path):
    paths = [str(tmp_path / f"disk{index}.vhd") for index in range(THREADS)]
    models = [bytearray(SIZE) for _ in paths]
    for index, path in enumerate(paths):
        qlvhd.create(path, SIZE, kind="fixed" if index % 2 else "dynamic", block_size=512 * 1024)

    def work(index):
        with qlvhd.open(paths[index], "r+") as image:
            exercise(image, models[index], random.Random(index), 200)

    run_threads(work)
    for path, model in zip(paths, models):
        with qlvhd.open(path) as image:
            assert_content(image, model)


def test_several_threads_on_one_image(tmp_path):
    """Each thread owns every THREADS-th group of sectors, so all of them share blocks."""
    base, path = str(tmp_path / "base.vhd"), str(tmp_path / "child.vhd")
    qlvhd.create(base, SIZE, block_size=512 * 1024)
    with qlvhd.open(base, "r+") as image:
        image.write(0, bytes([0xEE]) * SIZE)
    qlvhd.create(path, parent=base, block_size=512 * 1024)
    model = bytearray([0xEE]) * SIZE
    groups = SIZE // GROUP
    image = qlvhd.open(path, "r+")

    def work(index):
        rng = random.Random(index)
        mine = range(index, groups, THREADS)
        disk_file = image.as_file()
        for _ in range(300):
            group = rng.choice(mine)
            offset = group * GROUP
            if rng.random() < 0.5:
                data = rng.randbytes(GROUP)
                if rng.random() < 0.5:
                    image.write(offset, data)
                else:  # through the file object: partial sectors, read-modify-write under the lock
                    cut = rng.randrange(1, GROUP)
                    disk_file.seek(offset)
                    disk_file.write(data[:cut])
                    disk_file.write(data[cut:])
                model[offset:offset + GROUP] = data  # only this thread touches these bytes
            else:
                assert image.read(offset, GROUP) == bytes(model[offset:offset + GROUP])
            assert image.parent.read(offset, GROUP) == bytes([0xEE]) * GROUP  # the chain shares the lock

    run_threads(work)
    image.close()
    with qlvhd.open(path) as again:
        assert_content(again, model)


def test_close_racing_with_use(tmp_path):
    path = str(tmp_path / "disk.vhd")
    qlvhd.create(path, SIZE)
    for _ in range(5):
        image = qlvhd.open(path, "r+")
        started = threading.Barrier(THREADS + 1)
        outcomes = []

        def use(index):
            started.wait()
            for round_number in range(200):
                try:
                    image.write((index * 200 + round_number) % (SIZE // SECTOR) * SECTOR, bytes([index]) * SECTOR)
                    image.read(0, SECTOR)
                except ValueError as error:
                    assert "closed image" in str(error)
                    outcomes.append("closed")
                    return
            outcomes.append("done")

        threads = [threading.Thread(target=use, args=(index,)) for index in range(THREADS)]
        for thread in threads:
            thread.start()
        started.wait()
        image.close()
        for thread in threads:
            thread.join()
        assert len(outcomes) == THREADS and set(outcomes) <= {"closed", "done"}
        qlvhd.open(path, "r+").close()  # closed for good: the lock is free


def test_library_calls_give_up_the_gil(tmp_path):
    """With a switch interval far longer than the test, the main thread runs
    only when the reader gives the GIL up itself. The reader marks when it is
    inside a read: the main thread can see the mark only if the read lets it
    run, since without that the mark is set and cleared under one hold of the
    GIL."""
    path = str(tmp_path / "disk.vhd")
    qlvhd.create(path, 16 * MIB)
    started = threading.Event()
    state = {"inside": False, "seen": 0}
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        with qlvhd.open(path) as image:
            def read_on():
                started.set()
                for _ in range(20):
                    state["inside"] = True
                    image.read(0, 16 * MIB)
                    state["inside"] = False

            reader = threading.Thread(target=read_on)
            reader.start()
            started.wait()
            while reader.is_alive():
                state["seen"] += state["inside"]
                time.sleep(0.0001)  # gives the GIL back, so that the reader goes on
            reader.join()
    finally:
        sys.setswitchinterval(interval)
    assert state["seen"] > 0
