"""Images held in file objects (io.BytesIO, open() files): a chain read from
memory byte-exact with the command-line tool, writes that reach the object,
every form of parent=, and exceptions of the file object raised as themselves."""
import io
import os
import subprocess

import pytest

import qlvhd
from conftest import MIB, SECTOR, exercise

SIZE = 3 * MIB


@pytest.fixture
def chain(tmp_path, rng):
    """A chain of three images on disk (base first) with data in every layer."""
    paths = [str(tmp_path / name) for name in ("base.vhd", "middle.vhd", "top.vhd")]
    for index, (path, block_size) in enumerate(zip(paths, (512 * 1024, 64 * 1024, 2 * MIB))):
        if index == 0:
            qlvhd.create(path, SIZE, block_size=block_size)
        else:
            qlvhd.create(path, parent=paths[index - 1], block_size=block_size)
        with qlvhd.open(path, "r+") as image:  # written before its child is made over it
            for _ in range(6):
                offset = rng.randrange(0, SIZE // SECTOR - 64) * SECTOR
                image.write(offset, rng.randbytes(rng.randrange(1, 64) * SECTOR))
    return paths


def in_memory(paths):
    """Each file's bytes in a BytesIO, by file name."""
    files = {}
    for path in paths:
        with open(path, "rb") as file:
            files[os.path.basename(path)] = io.BytesIO(file.read())
    return files


def by_name(files):
    """The parent resolver over the BytesIO objects: a name's last component."""
    return lambda name: files.get(name.replace("\\", "/").rsplit("/", 1)[-1])


def tool_read(path, size):
    tool = os.environ.get("QLVHD_TOOL")
    if not tool:
        pytest.skip("the build has no command-line tool (QLVHD_TOOLS=OFF)")
    done = subprocess.run([tool, "read", path, "0", str(size)], capture_output=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_chain_in_bytesio_reads_as_the_tool_reads_the_files(chain):
    files = in_memory(chain)
    with qlvhd.open(files["top.vhd"], parent=by_name(files)) as image:
        assert image.kind == "differencing"
        assert image.parent.parent.kind == "dynamic"
        disk = image.read(0, image.size)
    assert disk == tool_read(chain[-1], SIZE)


def test_writes_reach_the_object_and_read_back_from_a_file(chain, rng, tmp_path):
    files = in_memory(chain)
    model = bytearray(tool_read(chain[-1], SIZE))
    with qlvhd.open(files["top.vhd"], "r+", parent=by_name(files)) as image:
        exercise(image, model, rng, 60)
    with open(chain[-1], "wb") as file:
        file.write(files["top.vhd"].getvalue())
    assert tool_read(chain[-1], SIZE) == bytes(model)
    for name in ("base.vhd", "middle.vhd"):
        with open(os.path.join(tmp_path, name), "rb") as file:
            assert file.read() == files[name].getvalue(), f"the parent {name} was written"


def test_parent_as_a_path_a_file_object_or_an_open_file(chain):
    expected = tool_read(chain[1], SIZE)
    files = in_memory(chain)
    with open(chain[1], "rb") as middle:
        for parent in (chain[0], files["base.vhd"], lambda name: chain[0] if name.endswith("base.vhd") else None):
            with qlvhd.open(middle, parent=parent) as image:
                assert image.read(0, SIZE) == expected


def test_an_open_file_finds_its_parents_by_path(chain):
    with open(chain[-1], "rb") as top:
        with qlvhd.open(top, parent=lambda name: name if os.path.exists(name) else None) as image:
            assert image.path == chain[-1]
            assert image.read(0, SIZE) == tool_read(chain[-1], SIZE)


def test_wrong_or_missing_parent_is_refused(chain):
    files = in_memory(chain)
    with pytest.raises(qlvhd.Error):
        qlvhd.open(files["top.vhd"], parent=files["base.vhd"])  # the middle one is its parent
    with pytest.raises(qlvhd.Error):
        qlvhd.open(files["top.vhd"])
    with pytest.raises(ValueError):
        qlvhd.open(chain[-1], parent=chain[1])


class Broken(Exception):
    pass


class FailingFile(io.BytesIO):
    """A BytesIO whose readinto raises from its Nth call on."""

    def __init__(self, data, fail_at):
        super().__init__(data)
        self.calls = 0
        self.fail_at = fail_at

    def readinto(self, buffer):
        self.calls += 1
        if self.calls >= self.fail_at:
            raise Broken(self.calls)
        return super().readinto(buffer)


def test_exceptions_of_the_file_object_come_back_as_themselves(chain):
    files = in_memory(chain)
    data = files["base.vhd"].getvalue()
    fail_at = 1
    while True:  # every read of the open fails in turn, until the open needs no more
        try:
            qlvhd.open(FailingFile(data, fail_at)).close()
            break
        except Broken as raised:
            assert raised.args == (fail_at,)
        fail_at += 1
    assert fail_at > 2, "the open read the file only once"
    late = FailingFile(data, 1000)
    with qlvhd.open(late) as image:
        late.fail_at = late.calls + 1
        with pytest.raises(Broken) as raised:
            image.read(0, SIZE)
        assert raised.value.args == (late.fail_at,)
        late.fail_at = 1000
        assert image.read(0, SECTOR) == tool_read(chain[0], SECTOR)


def test_resolver_exception_is_raised_when_no_parent_is_found(chain):
    files = in_memory(chain)

    def resolver(name):
        raise Broken(name)

    with pytest.raises(Broken):
        qlvhd.open(files["middle.vhd"], parent=resolver)


def test_images_created_on_disk_and_held_in_memory_alike(tmp_path):
    path = str(tmp_path / "fixed.vhd")
    qlvhd.create(path, MIB, kind="fixed")
    with open(path, "rb") as file:
        memory = io.BytesIO(file.read())
    with qlvhd.open(memory, "r+") as image:
        assert image.kind == "fixed"
        image.write(SECTOR, b"\x5a" * SECTOR)
    with open(path, "wb") as file:
        file.write(memory.getvalue())
    assert tool_read(path, 2 * SECTOR) == bytes(SECTOR) + b"\x5a" * SECTOR
