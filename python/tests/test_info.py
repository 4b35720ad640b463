"""qlvhd.info against `qlvhd info --json`, and qlvhd.check's findings."""
import json
import os
import subprocess

import pytest

import qlvhd
from conftest import MIB, SECTOR


def tool_json(*args):
    tool = os.environ.get("QLVHD_TOOL")
    if not tool:
        pytest.skip("the build has no command-line tool (QLVHD_TOOLS=OFF)")
    done = subprocess.run([tool, *args, "--json"], capture_output=True, text=True)
    assert done.returncode in ((0, 2, 3) if args[0] == "check" else (0,)), done.stderr
    return json.loads(done.stdout)


@pytest.fixture
def images(tmp_path, fixture_image):
    base, middle, top, fixed = (str(tmp_path / name) for name in ("base.vhd", "middle.vhd", "top.vhd", "fixed.vhd"))
    qlvhd.create(base, 5 * MIB, block_size=512 * 1024)
    with qlvhd.open(base, "r+") as image:
        image.write(MIB, b"\x01" * 3 * SECTOR)
    qlvhd.create(middle, parent=base)
    qlvhd.create(top, parent=middle)
    qlvhd.create(fixed, 3 * MIB, kind="fixed")
    return {"base": base, "middle": middle, "top": top, "fixed": fixed,
            "windows": fixture_image("windows-dynamic-512m.vhd"),
            "orphan": fixture_image("windows-differencing-4m-noparent.vhd")}


def test_info_is_the_tools_record(images):
    for name, path in images.items():
        assert qlvhd.info(path) == tool_json("info", path), name
    for name in ("top", "base", "orphan"):
        assert qlvhd.info(images[name], chain=True) == tool_json("info", "--chain", images[name]), name


def test_info_fields(images):
    record = qlvhd.info(images["top"])
    assert (record["kind"], record["virtual_size"], record["block_size"]) == ("differencing", 5 * MIB, 2 * MIB)
    with qlvhd.open(images["middle"]) as middle:
        assert record["parent"]["unique_id"] == str(middle.unique_id)
    assert record["parent"]["matches"] and os.path.samefile(record["parent"]["path"], images["middle"])
    assert [entry["kind"] for entry in qlvhd.info(images["top"], chain=True)] == ["differencing", "differencing", "dynamic"]
    assert qlvhd.info(images["base"])["blocks_allocated"] == 1
    orphan = qlvhd.info(images["orphan"])["parent"]
    assert orphan["path"] is None and not orphan["matches"]
    assert {entry["code"] for entry in orphan["locators"]} == {"W2ku", "W2ru"}


def test_info_of_what_is_no_image(tmp_path, fixture_image):
    with pytest.raises(qlvhd.InvalidError) as failure:
        qlvhd.info(fixture_image("qemu-dynamic-100k.vhd"))
    assert failure.value.code == -87 and "info (it has no valid VHD footer)" in str(failure.value)
    with pytest.raises(FileNotFoundError):
        qlvhd.info(str(tmp_path / "missing.vhd"))


def test_check(images, tmp_path):
    clean = qlvhd.check(images["top"])
    assert (clean["result"], clean["corruptions"], clean["leaks"], clean["findings"]) == ("clean", 0, 0, [])
    damaged = str(tmp_path / "damaged.vhd")
    with open(images["base"], "rb") as source:
        data = bytearray(source.read())
    data[-SECTOR + 64] ^= 0xFF  # the trailing footer's checksum
    data.extend(bytes(3 * SECTOR))  # and space that nothing uses behind it
    with open(damaged, "wb") as target:
        target.write(data)
    report = qlvhd.check(damaged)
    assert report["result"] == "corrupt" and report["corruptions"] >= 1
    assert all(finding["kind"] in ("corruption", "leak") and finding["message"] for finding in report["findings"])
    assert report["corruptions"] + report["leaks"] == len(report["findings"])
    tool = tool_json("check", damaged) if os.environ.get("QLVHD_TOOL") else None
    if tool is not None:
        assert [(f["offset"], f["kind"]) for f in report["findings"]] == [(f["offset"], f["kind"]) for f in tool["findings"]]
    with pytest.raises(FileNotFoundError):
        qlvhd.check(str(tmp_path / "missing.vhd"))
