"""The module describes itself: help, docstrings and stubs that match it."""
import ast
import inspect
import io
import os
import pydoc
import re

import qlvhd

STUBS = os.path.join(os.path.dirname(qlvhd.__file__), "qlvhd.pyi")


def public(names):
    return {name for name in names if not name.startswith("_")}


def stub_tree():
    with open(STUBS, encoding="utf-8") as source:
        return ast.parse(source.read())


def test_help_answers():
    text = pydoc.render_doc(qlvhd, renderer=pydoc.plaintext)
    for words in ("qlvhd.open(", "open_disk", "create(", "info(", "check(", "class Image", "class DiskFile",
                  "NotFoundError", "InUseError", "GIL", "readinto", "block_size"):
        assert words in text, words


def test_everything_public_has_a_docstring():
    for name in public(dir(qlvhd)):
        item = getattr(qlvhd, name)
        if callable(item):
            assert inspect.getdoc(item), name
    for cls in (qlvhd.Image, qlvhd.DiskFile):
        for name, member in vars(cls).items():
            if not name.startswith("_"):
                assert inspect.getdoc(member), f"{cls.__name__}.{name}"


def test_stubs_match_the_module():
    tree = stub_tree()
    top = set()
    classes = {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            top.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            top.add(node.target.id)
        if isinstance(node, ast.ClassDef):
            classes[node.name] = {item.name for item in node.body if isinstance(item, ast.FunctionDef)}
    assert public(top) == public(name for name in dir(qlvhd) if not inspect.ismodule(getattr(qlvhd, name)))
    for cls in ("Image", "DiskFile"):
        members = public(vars(getattr(qlvhd, cls)))
        inherited = set(dir(io.RawIOBase)) if cls == "DiskFile" else set()  # the stubs take those from io
        assert public(classes[cls]) <= members and members - inherited <= public(classes[cls]), cls
    for name in top:
        if name.endswith("Error"):
            bases = [base.id for base in next(n for n in tree.body if getattr(n, "name", "") == name).bases]
            assert [base.__name__ for base in getattr(qlvhd, name).__bases__] == bases, name


def test_version():
    assert re.fullmatch(r"\d+\.\d+\.\d+", qlvhd.__version__)
    assert qlvhd.SECTOR_SIZE == 512
