#!/usr/bin/env bash
# The main job, from a fresh Debian 12 machine: set up, build, then import a
# raw file into a new dynamic image, put a differencing child on top,
# write to the child, inspect the chain, and verify every byte against
# qemu-img and libvhdi (pyvhdi). Exits non-zero when any check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup-debian.sh
cmake -S . -B build -G Ninja -DQLVHD_WERROR=ON >/dev/null
cmake --build build -j "$(nproc)" --target qlvhd_cli
qlvhd=$root/build/tools/qlvhd

work=$(mktemp -d /tmp/qlvhd-demo-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

step() { printf '\n== %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; "$@"; }
failures=0
verify() {  # verify WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then
    printf 'ok    %s\n' "$1"
  else
    printf 'FAIL  %s: expected %s, got %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}
sha() { sha256sum "$1" | cut -d' ' -f1; }

step "A raw disk of 48 MiB: random data in three places, zeros elsewhere"
truncate -s 48M disk.raw
head -c 3M /dev/urandom | dd of=disk.raw conv=notrunc status=none
head -c 1M /dev/urandom | dd of=disk.raw bs=1M seek=20 conv=notrunc status=none
head -c 512K /dev/urandom | dd of=disk.raw bs=512K seek=94 conv=notrunc status=none
raw_sha=$(sha disk.raw)

step "Import the raw disk into a new dynamic image (zero blocks stay unallocated)"
show "$qlvhd" convert disk.raw base.vhd
show "$qlvhd" compare disk.raw base.vhd

step "A differencing child over it, and a write into the child"
show "$qlvhd" create child.vhd --parent base.vhd
printf 'Hello from the differencing child\n' >patch.bin
show "$qlvhd" write child.vhd 10000000 <patch.bin
cp disk.raw expected.raw
dd if=patch.bin of=expected.raw bs=1 seek=10000000 conv=notrunc status=none
expected_sha=$(sha expected.raw)

step "The chain"
show "$qlvhd" info --chain child.vhd
step "Where the child's disk comes from"
show "$qlvhd" map child.vhd
step "Consistency"
show "$qlvhd" check base.vhd
show "$qlvhd" check child.vhd

step "Verify against independent readers"
# qemu-img sizes a VHD by its geometry unless asked for Current Size.
qemu-img convert --image-opts "driver=vpc,force_size_calc=current_size,file.filename=base.vhd" -O raw qemu-base.raw
verify "qemu-img reads base.vhd as the raw disk" "$raw_sha" "$(sha qemu-base.raw)"
pyvhdi_sha=$(/usr/bin/python3 - child.vhd base.vhd <<'EOF'
import hashlib, sys
import pyvhdi
child, parent = pyvhdi.file(), pyvhdi.file()
child.open(sys.argv[1])
parent.open(sys.argv[2])
child.set_parent(parent)
digest = hashlib.sha256()
size, offset = child.get_media_size(), 0
while offset < size:
    chunk = child.read_buffer_at_offset(min(1 << 20, size - offset), offset)
    digest.update(chunk)
    offset += len(chunk)
print(digest.hexdigest())
EOF
)
verify "pyvhdi reads the chain as the raw disk plus the child's write" "$expected_sha" "$pyvhdi_sha"
"$qlvhd" convert child.vhd flat.raw
verify "qlvhd flattens the chain to the same bytes" "$expected_sha" "$(sha flat.raw)"
blocks() { "$qlvhd" info --json "$1" | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["blocks_allocated"])'; }
verify "the import allocated only the 4 blocks that hold data" 4 "$(blocks base.vhd)"
verify "the child allocated one block" 1 "$(blocks child.vhd)"

step "Summary"
cat <<EOF
Imported a 48 MiB raw disk into a new dynamic image (4 of its 24 blocks hold data;
the zero blocks were never allocated), created a differencing child, wrote
$(wc -c <patch.bin) bytes into the child at offset 10000000, and showed the chain, its map
and its check. qemu-img read the base image and pyvhdi read the whole chain byte for
byte as expected.
EOF
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "All checks passed."
