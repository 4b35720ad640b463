#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets into OUT/image, OUT/text and
# OUT/format: small valid images from qemu-img and from this library (the
# seed_images tool of the fuzz build), their footers and headers, and texts.
# Usage: make-fuzz-seeds.sh SEED_IMAGES_TOOL OUT
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 SEED_IMAGES_TOOL OUT" >&2; exit 2; }
tool=$1
out=$(realpath -m "$2")
rm -rf "$out"
mkdir -p "$out/image" "$out/text" "$out/format"

images=$out/image
qemu-img create -q -f vpc -o subformat=dynamic "$images/qemu-dynamic-1m.vhd" 1M
qemu-img create -q -f vpc -o subformat=dynamic "$images/qemu-dynamic-odd.vhd" 123k
qemu-img create -q -f vpc -o subformat=fixed "$images/qemu-fixed-64k.vhd" 64k
qemu-img create -q -f vpc -o subformat=fixed,force_size=on "$images/qemu-fixed-forced.vhd" 33k
"$tool" "$images"

# Footers (the last 512 bytes) and dynamic headers (bytes 512 to 1535).
for image in "$images"/*.vhd; do
  name=$(basename "$image" .vhd)
  tail -c 512 "$image" > "$out/format/$name-footer"
  if [ "$(stat -c %s "$image")" -ge 2048 ]; then
    dd if="$image" of="$out/format/$name-header" bs=512 skip=1 count=2 status=none
  fi
done

# Texts: ASCII, two-, three- and four-byte UTF-8 forms, and UTF-16 units.
printf 'dir/sub/file.vhd' > "$out/text/ascii"
printf 'C:\\Temp\\\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.vhd' > "$out/text/utf8"
printf '\xed\xa0\x81\xed\xb0\x81\xf4\x8f\xbf\xbf' > "$out/text/surrogates"
printf 'a\x00\xe9\x00\xac\x20\x3d\xd8\x00\xde\x00\xdc' > "$out/text/utf16"
echo "seeds: $(ls "$images" | wc -l) images, $(ls "$out/format" | wc -l) structures, $(ls "$out/text" | wc -l) texts"
