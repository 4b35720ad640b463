"""cmake --install puts the module where Debian's python3 looks for it."""
import os
import site
import subprocess
import sys

import pytest

import qlvhd

USE = """
import sys, qlvhd
assert qlvhd.__file__.startswith(sys.argv[1]), qlvhd.__file__
qlvhd.create(sys.argv[2], 1 << 20)
with qlvhd.open(sys.argv[2], "r+") as image:
    image.write(0, b"installed".ljust(512, b"."))
with qlvhd.open_disk(sys.argv[2]) as disk:
    print(disk.read(9).decode())
"""


def setting(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set (the build passes it)")
    return value


def test_installed_module_imports(tmp_path):
    prefix, folder = setting("QLVHD_INSTALL_PREFIX"), setting("QLVHD_PYTHON_INSTALL_DIR")
    # Debian's interpreter searches this folder for the prefix the build installs to.
    if prefix in ("/usr", "/usr/local"):
        assert os.path.join(prefix, folder) in site.getsitepackages() + ["/usr/lib/python3/dist-packages"]
    root = tmp_path / "root"
    subprocess.run(["cmake", "--install", setting("QLVHD_BUILD_DIR")], env=dict(os.environ, DESTDIR=str(root)),
                   check=True, capture_output=True)
    installed = str(root) + os.path.join(prefix, folder)
    assert os.path.isfile(os.path.join(installed, "qlvhd.pyi"))
    env = dict(os.environ, PYTHONPATH=installed,
               LD_LIBRARY_PATH=str(root) + os.path.join(prefix, setting("QLVHD_INSTALL_LIBDIR")))
    done = subprocess.run([sys.executable, "-c", USE, installed, str(tmp_path / "disk.vhd")], env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "installed\n"
    assert not qlvhd.__file__.startswith(str(root))  # the other tests use the build tree's module
