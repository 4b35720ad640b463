"""The S3File recipe of docs/python.md, read from the page and run with boto3
against lighttpd on 127.0.0.1 standing in for a path-style S3 endpoint (it
serves DOCROOT/BUCKET/KEY and ignores the request's signature): a chain read
through S3File objects, byte-exact with the command-line tool's raw export."""
import os
import re
import shutil
import subprocess

import pytest

import qlvhd
from test_file_objects import SIZE, chain  # noqa: F401 (chain is a fixture)
from test_http import web  # noqa: F401 (web is a fixture)

boto3 = pytest.importorskip("boto3")
botocore_config = pytest.importorskip("botocore.config")
botocore_exceptions = pytest.importorskip("botocore.exceptions")

DOC = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "python.md")


def recipe_class():
    """The S3File class as the page gives it: the first Python block of its S3 section."""
    with open(DOC, encoding="utf-8") as page:
        text = page.read()
    section = text[text.index("### S3 and other object stores"):]
    code = re.search(r"```python\n(.*?)```", section, re.DOTALL).group(1)
    namespace = {}
    exec(compile(code, DOC, "exec"), namespace)  # noqa: S102 (the project's own page)
    return namespace["S3File"]


def client(base_url):
    """A client of dummy credentials for the endpoint, bucket in the path."""
    return boto3.client("s3", endpoint_url=base_url.rstrip("/"), aws_access_key_id="test",
                        aws_secret_access_key="test", region_name="us-east-1",
                        config=botocore_config.Config(s3={"addressing_style": "path"}))


def tool_export(path, out):
    """The disk as the command-line tool exports it to a raw file."""
    tool = os.environ.get("QLVHD_TOOL")
    if not tool:
        pytest.skip("the build has no command-line tool (QLVHD_TOOLS=OFF)")
    done = subprocess.run([tool, "convert", path, out, "--type", "raw"], capture_output=True)
    assert done.returncode == 0, done.stderr
    with open(out, "rb") as raw:
        return raw.read()


def serve(root, paths):
    """The images as the objects backups/vm/NAME."""
    folder = root / "backups" / "vm"
    folder.mkdir(parents=True)
    for path in paths:
        shutil.copy(path, folder)
    return folder


def test_chain_through_s3_files_reads_as_the_tool_exports_it(chain, web, tmp_path):
    root, base_url = web
    folder = serve(root, chain)
    s3_file, s3 = recipe_class(), client(base_url)
    opened = []

    def beside(name):
        """As the page's: the object of the name's last component beside the child."""
        file = s3_file(s3, "backups", "vm/" + name.replace("\\", "/").rsplit("/", 1)[-1])
        opened.append(file.key)
        return file

    with qlvhd.open(s3_file(s3, "backups", "vm/top.vhd"), parent=beside) as image:
        assert image.kind == "differencing"
        assert image.parent.parent.kind == "dynamic"
        disk = image.read(0, image.size)
    assert opened == ["vm/middle.vhd", "vm/base.vhd"]
    assert len(disk) == SIZE
    assert disk != bytes(SIZE)
    assert disk == tool_export(str(folder / "top.vhd"), str(tmp_path / "top.raw"))


def test_a_missing_parent_object_is_boto3s_error(chain, web):
    root, base_url = web
    serve(root, chain[-1:])
    s3_file, s3 = recipe_class(), client(base_url)
    with pytest.raises(botocore_exceptions.ClientError) as raised:
        qlvhd.open(s3_file(s3, "backups", "vm/top.vhd"), parent=lambda name: s3_file(s3, "backups", "vm/middle.vhd"))
    assert raised.value.response["Error"]["Code"] == "404"
