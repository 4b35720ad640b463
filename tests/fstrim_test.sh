#!/usr/bin/env bash
# fstrim through the served image, as a user runs it: qlvhd mount --rw serves a
# dynamic image through nbdkit and nbdfuse, a loop device over it carries ext4,
# 200 MiB of files are written and deleted, and fstrim gives the space back:
# the image file's allocated size drops by at least 150 MiB while it is still
# served; e2fsck and qlvhd check are clean afterwards.
set -euo pipefail
tool=$1
for program in nbdfuse nbdkit losetup mkfs.ext4 fstrim e2fsck; do
  command -v "$program" > /dev/null || { echo "SKIP: needs $program"; exit 77; }
done
if [ "$(id -u)" != 0 ] || [ ! -w /dev/fuse ] || [ ! -e /dev/loop-control ]; then
  echo "SKIP: needs root (for loop devices and mount), /dev/fuse and loop devices"
  exit 77
fi
work=$(mktemp -d)
loop=""
cleanup() {
  mountpoint -q "$work/fs" 2> /dev/null && umount "$work/fs" || true
  [ -n "$loop" ] && losetup -d "$loop" 2> /dev/null || true
  mountpoint -q "$work/mnt" 2> /dev/null && "$tool" unmount "$work/mnt" || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
allocated_kib() { du -k "$1" | cut -f1; }
cd "$work"
mkdir mnt fs
"$tool" create image.vhd 1G > /dev/null
timeout 60 "$tool" mount --rw image.vhd mnt > /dev/null
if ! loop=$(losetup -f --show mnt/disk 2> losetup.log); then
  loop=""
  cat losetup.log
  echo "SKIP: no loop device could be set up over the mount"
  exit 77
fi
timeout 120 mkfs.ext4 -q -E nodiscard "$loop"
mount "$loop" fs
for i in 1 2 3 4; do head -c $((50 << 20)) /dev/urandom > "fs/file$i"; done
sync
filled=$(allocated_kib image.vhd)
rm fs/file*
sync
timeout 120 fstrim fs
trimmed=$(allocated_kib image.vhd)  # still served
echo "allocated while served: $filled KiB filled, $trimmed KiB after fstrim"
[ $((filled - trimmed)) -ge $((150 << 10)) ] || fail "fstrim gave back only $((filled - trimmed)) KiB"
umount fs
timeout 120 e2fsck -fn "$loop" > e2fsck.log 2>&1 || { cat e2fsck.log; fail "e2fsck after fstrim"; }
losetup -d "$loop"
loop=""
"$tool" unmount mnt
"$tool" check image.vhd > check.log || { cat check.log; fail "qlvhd check after fstrim"; }
[ "$(allocated_kib image.vhd)" -le "$trimmed" ] || fail "the space came back after unmount"
echo "fstrim ok"
