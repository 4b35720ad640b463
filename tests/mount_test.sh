#!/usr/bin/env bash
# qlvhd mount / unmount through nbdkit and nbdfuse: a file system checks clean through a
# read-only mount that leaves the image untouched, a write through a --rw mount is in the
# image once unmount returns, and the usual mistakes are refused with exit 1.
set -euo pipefail
tool=$1
fixtures=$2
if [ ! -w /dev/fuse ] || ! command -v nbdfuse > /dev/null || ! command -v nbdkit > /dev/null; then
  echo "SKIP: needs /dev/fuse, nbdfuse and nbdkit"
  exit 77
fi
work=$(mktemp -d)
cleanup() {
  for dir in "$work"/ro "$work"/rw; do mountpoint -q "$dir" 2> /dev/null && "$tool" unmount "$dir" || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$work"
mkdir ro rw
gzip -dc "$fixtures/qemu-dynamic-ext2-4m.vhd.gz" > ext2.vhd
before=$(sha256sum < ext2.vhd)

"$tool" mount ext2.vhd ro > /dev/null
e2fsck -fn ro/disk > e2fsck.log 2>&1 || { cat e2fsck.log; fail "e2fsck through the read-only mount"; }
if dd if=/dev/zero of=ro/disk bs=512 count=1 conv=notrunc status=none 2> /dev/null; then fail "a read-only mount took a write"; fi
out=$("$tool" mount ext2.vhd ro 2>&1) && fail "a second mount on the same folder"
grep -q "mounted there already" <<< "$out" || fail "second mount said: $out"
"$tool" unmount ro
mountpoint -q ro && fail "still mounted after unmount"
[ "$(sha256sum < ext2.vhd)" = "$before" ] || fail "the read-only mount changed the image"

cp ext2.vhd rw.vhd
head -c 8192 /dev/urandom > blob
"$tool" mount --rw rw.vhd rw > /dev/null
dd if=blob of=rw/disk bs=4096 seek=100 conv=notrunc status=none
"$tool" unmount rw
"$tool" read rw.vhd $((100 * 4096)) 8192 | cmp -s - blob || fail "the write through the mount is not in the image"
"$tool" check rw.vhd > /dev/null || fail "check after the read-write mount"

# A loop device on the disk keeps the mount busy: unmount names it, in one line.
"$tool" mount ext2.vhd ro > /dev/null
if loop=$(losetup -f --show -r ro/disk 2> /dev/null); then
  set +e
  out=$("$tool" unmount ro 2>&1)
  code=$?
  set -e
  losetup -d "$loop"
  [ "$code" = 1 ] || fail "unmount with $loop attached exited $code: $out"
  [ "$out" = "qlvhd: cannot unmount 'ro': the mount is busy: the loop device $loop is attached to $work/ro/disk ('losetup -d $loop' detaches it)" ] ||
    fail "unmount with $loop attached said: $out"
  # The loop device lets go of the disk once it is detached, which takes a moment.
  for _ in $(seq 100); do "$tool" unmount ro 2> /dev/null && break; sleep 0.1; done
else
  echo "no loop device here: the busy mount is not tried"
  "$tool" unmount ro
fi
mountpoint -q ro && fail "still mounted after unmount"

# Mistakes: each exits 1 with one line that says what is wrong.
while IFS='|' read -r words expected; do
  set +e
  out=$(eval "\"$tool\" $words" 2>&1)
  code=$?
  set -e
  [ "$code" = 1 ] || fail "'qlvhd $words' exited $code: $out"
  grep -q -- "$expected" <<< "$out" || fail "'qlvhd $words' said: $out"
done <<'CASES'
mount missing.vhd ro|file not found
mount ext2.vhd nowhere|is not a folder
mount blob ro|cannot mount 'blob'
unmount ro|no image is mounted there
CASES
echo "mount ok"
