"""A chain served by lighttpd on 127.0.0.1, read through urllib range requests
wrapped in a small io.RawIOBase, byte-exact with the command-line tool."""
import io
import os
import shutil
import socket
import subprocess
import time
import urllib.request

import pytest

import qlvhd
from test_file_objects import SIZE, chain, tool_read  # noqa: F401 (chain is a fixture)


class HttpFile(io.RawIOBase):
    """A read-only file over HTTP: each readinto is one range request."""

    def __init__(self, url):
        super().__init__()
        self.url = url
        self.position = 0
        self.requests = 0
        with urllib.request.urlopen(urllib.request.Request(url, method="HEAD"), timeout=30) as response:
            self.length = int(response.headers["Content-Length"])

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        base = {io.SEEK_SET: 0, io.SEEK_CUR: self.position, io.SEEK_END: self.length}[whence]
        self.position = base + offset
        return self.position

    def tell(self):
        return self.position

    def readinto(self, buffer):
        end = min(self.position + len(buffer), self.length)
        if end <= self.position:
            return 0
        request = urllib.request.Request(self.url, headers={"Range": f"bytes={self.position}-{end - 1}"})
        with urllib.request.urlopen(request, timeout=30) as response:
            if response.status != 206:
                raise OSError(f"{self.url}: the server answered {response.status} to a range request")
            data = response.read()
        buffer[:len(data)] = data
        self.position += len(data)
        self.requests += 1
        return len(data)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def web(tmp_path):
    """lighttpd serving tmp_path/www at http://127.0.0.1:PORT/, ended after the test
    (and killed with this interpreter, should it die first)."""
    program = shutil.which("lighttpd") or shutil.which("lighttpd", path="/usr/sbin")
    if not program:
        pytest.skip("lighttpd is not installed")
    root = tmp_path / "www"
    root.mkdir()
    port = free_port()
    config = tmp_path / "lighttpd.conf"
    config.write_text(f'server.document-root = "{root}"\nserver.bind = "127.0.0.1"\nserver.port = {port}\n'
                      f'server.errorlog = "{tmp_path}/lighttpd.log"\n'
                      'mimetype.assign = ( "" => "application/octet-stream" )\n')
    server = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", program, "-D", "-f", str(config)])
    try:
        for _ in range(500):
            assert server.poll() is None, (tmp_path / "lighttpd.log").read_text()
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5).close()
                break
            except urllib.error.HTTPError:
                break  # it answers: no index page
            except OSError:
                time.sleep(0.01)
        yield root, f"http://127.0.0.1:{port}/"
    finally:
        server.terminate()
        server.wait(timeout=30)


def test_chain_over_http_reads_as_the_tool_reads_the_files(chain, web):
    root, base_url = web
    for path in chain:
        shutil.copy(path, root)
    opened = []

    def parent_by_url(name):
        """The locators name the files where they were made: the same name beside the child."""
        http = HttpFile(base_url + name.replace("\\", "/").rsplit("/", 1)[-1])
        opened.append(http)
        return http

    top = HttpFile(base_url + "top.vhd")
    with qlvhd.open(top, parent=parent_by_url) as image:
        assert image.kind == "differencing"
        assert image.parent.parent.kind == "dynamic"
        disk = image.read(0, image.size)
    assert [os.path.basename(http.url) for http in opened] == ["middle.vhd", "base.vhd"]
    assert top.requests > 1 and all(http.requests > 1 for http in opened)
    assert len(disk) == SIZE
    assert disk == tool_read(os.path.join(root, "top.vhd"), SIZE)
    assert disk != bytes(SIZE)


def test_a_missing_parent_url_is_an_error(chain, web):
    root, base_url = web
    shutil.copy(chain[-1], root)
    with pytest.raises(Exception) as raised:
        qlvhd.open(HttpFile(base_url + "top.vhd"), parent=lambda name: HttpFile(base_url + "middle.vhd"))
    assert "404" in str(raised.value)
