"""Shared helpers of the binding's tests: fixture images, models, subprocesses."""
import gzip
import os
import random
import shutil
import subprocess
import sys
import textwrap

import pytest

import qlvhd

MIB = 1 << 20
SECTOR = 512
# This pyvhdi reads only whole 8-sector groups of 2 MiB blocks correctly.
GROUP = 8 * SECTOR


def fixtures_dir():
    path = os.environ.get("QLVHD_FIXTURES_DIR")
    if not path:
        pytest.fail("QLVHD_FIXTURES_DIR is not set (the build passes it)")
    return path


@pytest.fixture
def fixture_image(tmp_path):
    """Decompresses a fixture into the test's folder and returns its path."""

    def unpack(name):
        source = os.path.join(fixtures_dir(), name + ".gz")
        target = tmp_path / name
        with gzip.open(source, "rb") as packed, open(target, "wb") as out:
            shutil.copyfileobj(packed, out)
        return str(target)

    return unpack


def random_extent(rng, size, unit, most):
    """An extent of whole units inside size bytes."""
    length = rng.randrange(1, most + 1) * unit
    offset = rng.randrange(0, (size - length) // unit + 1) * unit
    return offset, length


def exercise(image, model, rng, operations, unit=GROUP, most=64):
    """Random writes and reads of whole units, each read checked against the model."""
    for _ in range(operations):
        offset, length = random_extent(rng, len(model), unit, most)
        if rng.random() < 0.6:
            data = rng.randbytes(length)
            image.write(offset, data)
            model[offset:offset + length] = data
        else:
            assert image.read(offset, length) == bytes(model[offset:offset + length])


def assert_content(image, model):
    assert image.size == len(model)
    step = 4 * MIB
    for offset in range(0, len(model), step):
        length = min(step, len(model) - offset)
        assert image.read(offset, length) == bytes(model[offset:offset + length]), f"differs at {offset}"


def run_python(code, *args, **kwargs):
    """Runs code in another interpreter with the same module path."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], env=dict(os.environ),
                          capture_output=True, text=True, **kwargs)


@pytest.fixture
def rng(request):
    return random.Random(request.node.name)
