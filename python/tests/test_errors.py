"""Every exception class, each from a real failure, with its code and message."""
import errno
import json

import pytest

import qlvhd
from conftest import MIB, SECTOR, run_python


def assert_error(error, cls, builtin, code, words):
    assert type(error) is cls
    assert isinstance(error, (builtin, qlvhd.Error, OSError))
    assert isinstance(error, builtin) and isinstance(error, qlvhd.Error)
    assert error.code == code
    assert error.module in ("qlvhd.cpp", "vhd_cache.cpp", "qlos_win.cpp", "vhd_ops.cpp")
    assert error.line > 0
    assert f"code {code}" in str(error)
    assert words in str(error)


def test_missing_file(tmp_path):
    missing = str(tmp_path / "missing.vhd")
    with pytest.raises(FileNotFoundError) as failure:
        qlvhd.open(missing)
    assert_error(failure.value, qlvhd.NotFoundError, FileNotFoundError, -2, "file not found")
    assert failure.value.errno == errno.ENOENT and failure.value.filename == missing
    assert failure.value.os_error == 2
    with pytest.raises(qlvhd.NotFoundError) as failure:
        qlvhd.create(str(tmp_path / "no" / "such" / "folder.vhd"), MIB)
    assert failure.value.code in (-2, -3)


def test_missing_parent(fixture_image):
    """A Windows child whose parent is not here."""
    with pytest.raises(FileNotFoundError) as failure:
        qlvhd.open(fixture_image("windows-differencing-4m-noparent.vhd"))
    assert_error(failure.value, qlvhd.NotFoundError, FileNotFoundError, -2, "not found")


def test_hostile_file(tmp_path, fixture_image):
    """A dynamic header whose checksum is wrong, also right after another call failed on this thread."""
    with pytest.raises(FileNotFoundError):
        qlvhd.open(str(tmp_path / "missing.vhd"))
    with pytest.raises(ValueError) as failure:
        qlvhd.open(fixture_image("qemu-dynamic-100k.vhd"))
    assert_error(failure.value, qlvhd.InvalidError, ValueError, -87, "failed a structure check")
    assert failure.value.module == "qlvhd.cpp"


HOLDER = """
import sys, qlvhd
image = qlvhd.open(sys.argv[1], sys.argv[2])
print("holding", flush=True)
sys.stdin.read()
"""


@pytest.mark.parametrize("held,wanted", [("r+", "r"), ("r+", "r+"), ("r", "r+")])
def test_image_in_use_by_another_process(tmp_path, held, wanted):
    import subprocess
    import sys
    path = str(tmp_path / "disk.vhd")
    qlvhd.create(path, MIB)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, path, held], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "holding\n"
        with pytest.raises(BlockingIOError) as failure:
            qlvhd.open(path, wanted)
        assert_error(failure.value, qlvhd.InUseError, BlockingIOError, -32, "in use by another process")
        with pytest.raises(qlvhd.InUseError):
            qlvhd.create(path, MIB)  # creation never empties a file someone holds
    finally:
        holder.communicate("")
    assert holder.returncode == 0
    qlvhd.open(path, wanted).close()  # free again once the holder is gone


def test_write_to_read_only_image(tmp_path):
    path = str(tmp_path / "disk.vhd")
    qlvhd.create(path, MIB)
    with qlvhd.open(path) as image:
        with pytest.raises(PermissionError) as failure:
            image.write(0, bytes(SECTOR))
        assert_error(failure.value, qlvhd.AccessDeniedError, PermissionError, -5, "access denied")
        assert failure.value.errno == errno.EACCES


def test_bad_arguments(tmp_path):
    path = str(tmp_path / "disk.vhd")
    qlvhd.create(path, MIB)
    with qlvhd.open(path, "r+") as image:
        for call in (lambda: image.read(1, SECTOR), lambda: image.read(0, 100), lambda: image.read(MIB, SECTOR),
                     lambda: image.write(SECTOR, bytes(100))):
            with pytest.raises(ValueError) as failure:
                call()
            assert_error(failure.value, qlvhd.InvalidError, ValueError, -87, "invalid argument")
        with pytest.raises(ValueError, match="negative"):
            image.read(-SECTOR, SECTOR)
    # Refused by the binding before the library is called.
    for call, words in ((lambda: qlvhd.open(path, "w"), "mode"), (lambda: qlvhd.create(path, 1000), "multiple of 512"),
                        (lambda: qlvhd.create(path, MIB, kind="raw"), "kind"), (lambda: qlvhd.create(path), "size"),
                        (lambda: qlvhd.open(path, cache_blocks=0), "cache_blocks")):
        with pytest.raises(ValueError, match=words):
            call()
    raw = tmp_path / "disk.raw"
    raw.write_bytes(bytes(MIB))
    with pytest.raises(qlvhd.InvalidError) as failure:
        qlvhd.create(str(tmp_path / "child.vhd"), parent=str(raw))  # the library refuses a parent that is no image
    assert failure.value.code == -87


def test_out_of_memory(tmp_path):
    path = str(tmp_path / "disk.vhd")
    qlvhd.create(path, MIB)
    with pytest.raises(MemoryError) as failure:
        qlvhd.open(path, cache_blocks=2**32 - 1)  # a cache window of 8 PiB
    assert_error(failure.value, qlvhd.OutOfMemoryError, MemoryError, -8, "not enough memory")
    assert failure.value.errno == errno.ENOMEM


DISK_FULL = """
import json, resource, signal, sys, qlvhd
# A file-size limit makes writes fail with EFBIG, which the library counts as a full disk.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
def fill_and_close():
    image = qlvhd.open(sys.argv[2], "r+")
    image.write(0, bytes(range(256)) * (8 << 10))
    image.close()  # the block reaches the file here, and the limit stops it
results = []
for call in (lambda: qlvhd.create(sys.argv[1], 4 << 20, kind="fixed"), fill_and_close):
    try:
        call()
        results.append(None)
    except qlvhd.Error as error:
        results.append([type(error).__name__, isinstance(error, OSError), error.errno, error.code, str(error)])
print(json.dumps(results))
"""


def test_disk_full(tmp_path):
    dynamic = str(tmp_path / "dynamic.vhd")
    qlvhd.create(dynamic, 4 * MIB)
    done = run_python(DISK_FULL, str(tmp_path / "fixed.vhd"), dynamic, timeout=60)
    assert done.returncode == 0, done.stderr
    for result in json.loads(done.stdout):
        assert result is not None
        name, is_os_error, error_number, code, message = result
        assert (name, is_os_error, error_number, code) == ("NoSpaceError", True, errno.ENOSPC, -112)
        assert "not enough space on the disk" in message


def test_error_attributes_and_hierarchy():
    for name, builtin in (("NotFoundError", FileNotFoundError), ("AccessDeniedError", PermissionError),
                          ("InUseError", BlockingIOError), ("InvalidError", ValueError),
                          ("NoSpaceError", OSError), ("OutOfMemoryError", MemoryError)):
        cls = getattr(qlvhd, name)
        assert issubclass(cls, qlvhd.Error) and issubclass(cls, builtin)
        assert cls.__doc__ and cls.__module__ == "qlvhd"
    assert issubclass(qlvhd.Error, OSError)
