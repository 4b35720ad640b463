"""Arguments as the qlvhd tool takes them: sizes as text by the library's one
rule, TypeError for a wrong type, and a missing parent named with every file
looked at, in the tool's own words."""
import os
import re
import subprocess

import pytest

import qlvhd

MIB = 1 << 20

ACCEPTED = [("1.5G", 1536 * MIB), ("10g", 10240 * MIB), ("1MiB", MIB), ("10GB", 10240 * MIB), ("1536", 1536),
            ("0x100000", MIB), ("1.5K", 1536), ("2kb", 2048), ("0.5m", MIB // 2), ("3KIB", 3072),
            ("2040G", 2040 << 30)]
REFUSED = ["12Q", "1.5", "0.3K", "1e6", "-1", "G", "1.5.5G", "99999999999999999999", "16EiB", "1 G", "0x", "1GiBs",
           "1G\0", ""]


def tool():
    path = os.environ.get("QLVHD_TOOL")
    if not path:
        pytest.skip("the build has no command-line tool (QLVHD_TOOLS=OFF)")
    return path


@pytest.mark.parametrize("text,size", ACCEPTED)
def test_size_strings_as_the_tool_takes_them(tmp_path, text, size):
    path = tmp_path / "sized.vhd"
    qlvhd.create(path, text)
    assert qlvhd.info(path)["virtual_size"] == size
    if os.environ.get("QLVHD_TOOL"):
        by_tool = tmp_path / "tool.vhd"
        subprocess.run([tool(), "create", str(by_tool), text], check=True, capture_output=True)
        assert qlvhd.info(by_tool)["virtual_size"] == size


@pytest.mark.parametrize("text", REFUSED)
def test_texts_that_are_no_size_are_refused_as_the_tool_refuses_them(tmp_path, text):
    path = tmp_path / "refused.vhd"
    with pytest.raises(ValueError, match="is not a size: give bytes"):
        qlvhd.create(path, text)
    assert not path.exists()
    if os.environ.get("QLVHD_TOOL") and "\0" not in text:
        result = subprocess.run([tool(), "create", str(path), text], capture_output=True, text=True)
        assert result.returncode == 1, result.stderr
        assert not path.exists()


def test_block_sizes_and_resize_take_strings(tmp_path):
    path = tmp_path / "blocks.vhd"
    qlvhd.create(path, "8M", block_size="512K")
    assert qlvhd.info(path)["block_size"] == 512 * 1024
    qlvhd.resize(path, "12M")
    assert qlvhd.info(path)["virtual_size"] == 12 * MIB
    with pytest.raises(ValueError, match="multiple of 512"):
        qlvhd.resize(path, "1000")
    with pytest.raises(ValueError, match="must not be negative"):
        qlvhd.resize(path, -512)


@pytest.mark.parametrize("call", [
    lambda p: qlvhd.create(p, 1.5 * MIB),
    lambda p: qlvhd.create(p, True),
    lambda p: qlvhd.create(p, b"1M"),
    lambda p: qlvhd.create(p, [MIB]),
    lambda p: qlvhd.create(p, MIB, block_size=2.0 * MIB),
    lambda p: qlvhd.resize(p, 2.0 * MIB),
    lambda p: qlvhd.open(p, cache_blocks="4"),
    lambda p: qlvhd.open(p, cache_blocks=1.0),
    lambda p: qlvhd.DiskFile(str(p)),
], ids=["float size", "bool size", "bytes size", "list size", "float block size", "float resize",
        "str cache_blocks", "float cache_blocks", "DiskFile of a path"])
def test_a_wrong_type_raises_type_error(tmp_path, call):
    path = tmp_path / "typed.vhd"
    qlvhd.create(path, MIB)
    before = path.read_bytes()
    with pytest.raises(TypeError) as raised:
        call(path)
    assert "Unable to cast" not in str(raised.value)
    assert path.read_bytes() == before


def moved_parent(tmp_path):
    base = tmp_path / "base.vhd"
    child = tmp_path / "child.vhd"
    qlvhd.create(base, MIB)
    qlvhd.create(child, parent=base)
    os.rename(base, tmp_path / "moved.vhd")
    return child


def test_a_missing_parent_is_named_with_where_it_was_looked_for(tmp_path):
    child = moved_parent(tmp_path)
    for mode in ("r", "r+"):
        with pytest.raises(FileNotFoundError) as raised:
            qlvhd.open(child, mode)
        assert isinstance(raised.value, qlvhd.NotFoundError)
        message = str(raised.value)
        assert "its parent 'base.vhd' was not found" in message, message
        assert f"'{tmp_path / 'base.vhd'}'" in message, message
        assert raised.value.filename == str(child)
    if os.environ.get("QLVHD_TOOL"):
        # The same sentence as the tool's: one explanation, from the library.
        result = subprocess.run([tool(), "read", str(child), "0", "512"], capture_output=True, text=True)
        assert result.returncode == 1
        tool_reason = re.search(r"cannot open '[^']*': (.*) \(code -2", result.stderr).group(1)
        python_reason = re.search(r"open: (.*); file not found \(code -2", message).group(1)
        assert tool_reason == python_reason


def test_a_child_over_a_child_whose_parent_is_missing_names_that_parent(tmp_path):
    child = moved_parent(tmp_path)
    grandchild = tmp_path / "grandchild.vhd"
    with pytest.raises(FileNotFoundError) as raised:
        qlvhd.create(grandchild, parent=child)
    message = str(raised.value)
    assert f"'{child}' does not open: its parent 'base.vhd' was not found" in message, message
    assert not grandchild.exists()
