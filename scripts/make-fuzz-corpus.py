#!/usr/bin/python3
"""Writes the raw material of the fuzz corpora kept in fuzz/corpus/.

Usage: make-fuzz-corpus.py SEED_IMAGES_TOOL FIXTURES_DIR OUT

OUT/image: small images made by the library (the fuzz build's seed_images
tool, among them the base image that the image targets keep beside their
input and a differencing child of it); the first 4 KiB of each fixture (its
footer copy, header, BAT and locators) followed by its footer; and crafted
cases a fuzzer finds late: a child naming itself, BAT entries past the end,
into the header or shared by two blocks, a table that claims 2^32 entries, a
fixed image that claims more than the file holds. OUT/format: the footers
and headers of those images.

fuzz/corpus/image holds OUT/image as it is; fuzz/corpus/format holds
OUT/format minimised by fuzz_format -merge=1; fuzz/corpus/text the texts of
scripts/make-fuzz-seeds.sh. To renew them (after a change to creation;
scripts/ci-fuzz.sh warns then), with the fuzz build of scripts/ci-fuzz.sh:

  scripts/make-fuzz-corpus.py build-fuzz/fuzz/seed_images ../shared/fixtures OUT
  rm -rf fuzz/corpus/format && cp OUT/image/* fuzz/corpus/image/  # the finding-* inputs stay
  mkdir fuzz/corpus/format && build-fuzz/fuzz/fuzz_format -merge=1 fuzz/corpus/format OUT/format
"""
import gzip
import os
import struct
import subprocess
import sys

FOOTER = 512
HEADER_AT = 512
HEADER = 1024
HEADER_CHECKSUM = 36
FOOTER_CHECKSUM = 64
LOCATORS = 576
LOCATOR = 24
FIXTURE_HEAD = 4 * 1024
MEM_FOLDER = "/qlvhd-mem"  # fuzz/mem_files.h: where the image target's files live


def checksum(data, skip):
    total = sum(data[:skip]) + sum(data[skip + 4:])
    return struct.pack(">I", ~total & 0xFFFFFFFF)


def seal_header(image):
    header = image[HEADER_AT:HEADER_AT + HEADER]
    image[HEADER_AT + HEADER_CHECKSUM:HEADER_AT + HEADER_CHECKSUM + 4] = checksum(header, HEADER_CHECKSUM)


def seal_footer(image, at):
    footer = image[at:at + FOOTER]
    image[at + FOOTER_CHECKSUM:at + FOOTER_CHECKSUM + 4] = checksum(footer, FOOTER_CHECKSUM)


def table_offset(image):
    return struct.unpack(">Q", image[HEADER_AT + 16:HEADER_AT + 24])[0]


def set_bat(image, index, sector):
    at = table_offset(image) + 4 * index
    image[at:at + 4] = struct.pack(">I", sector)


def name_parent(image, absolute, relative):
    """Points the two locators of a library-made child at other paths."""
    for slot, path in ((0, absolute), (1, relative)):
        entry = HEADER_AT + LOCATORS + slot * LOCATOR
        space, _, _, offset = struct.unpack(">IIIQ", image[entry + 4:entry + 24])
        data = path.encode("utf-16-le")
        assert len(data) <= space
        image[offset:offset + space] = data + bytes(space - len(data))
        image[entry + 8:entry + 12] = struct.pack(">I", len(data))
    seal_header(image)


def crafted(images):
    child = bytearray(images["child-of-base.vhd"])
    dynamic = bytearray(images["dynamic-3.vhd"])
    fixed = bytearray(images["fixed.vhd"])
    cases = {}

    case = bytearray(child)
    name_parent(case, MEM_FOLDER + "/image.vhd", ".\\image.vhd")
    cases["crafted-child-names-itself.vhd"] = case

    case = bytearray(dynamic)
    set_bat(case, 1, (len(case) // 512) + 64)
    cases["crafted-block-past-end.vhd"] = case

    case = bytearray(dynamic)
    set_bat(case, 2, 1)
    cases["crafted-block-in-header.vhd"] = case

    case = bytearray(dynamic)
    first = struct.unpack(">I", case[table_offset(case):table_offset(case) + 4])[0]
    set_bat(case, 3, first)
    cases["crafted-blocks-shared.vhd"] = case

    case = bytearray(dynamic)
    case[HEADER_AT + 28:HEADER_AT + 32] = struct.pack(">I", 0xFFFFFFFF)
    seal_header(case)
    cases["crafted-table-huge.vhd"] = case

    case = bytearray(fixed)
    at = len(case) - FOOTER
    case[at + 48:at + 56] = struct.pack(">Q", 1 << 40)  # current size
    seal_footer(case, at)
    cases["crafted-fixed-short.vhd"] = case
    return cases


def fixture_seeds(fixtures):
    seeds = {}
    for name in sorted(os.listdir(fixtures)):
        if not name.endswith(".vhd.gz"):
            continue
        with gzip.open(os.path.join(fixtures, name)) as f:
            whole = f.read()
        stem = "fixture-" + name[:-len(".vhd.gz")]
        seeds[stem + "-head.vhd"] = whole[:FIXTURE_HEAD] + whole[-FOOTER:]
    return seeds


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    tool, fixtures, out = sys.argv[1:]
    image_dir = os.path.join(out, "image")
    format_dir = os.path.join(out, "format")
    os.makedirs(image_dir, exist_ok=True)
    os.makedirs(format_dir, exist_ok=True)
    subprocess.run([tool, image_dir], check=True)
    images = {}
    for name in os.listdir(image_dir):
        with open(os.path.join(image_dir, name), "rb") as f:
            images[name] = f.read()
    images.update(crafted(images))
    images.update(fixture_seeds(fixtures))
    for name, data in images.items():
        with open(os.path.join(image_dir, name), "wb") as f:
            f.write(data)
        with open(os.path.join(format_dir, name + "-footer"), "wb") as f:
            f.write(data[-FOOTER:])
        if len(data) >= HEADER_AT + HEADER + FOOTER:
            with open(os.path.join(format_dir, name + "-header"), "wb") as f:
                f.write(data[HEADER_AT:HEADER_AT + HEADER])
    print(f"{len(images)} images")


main()
