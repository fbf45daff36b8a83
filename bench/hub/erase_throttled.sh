#!/bin/bash
# hub_erase_bench on a disk throttled to ERASE_BENCH_BPS (default 2 MiB/s)
# reads and writes: an ext4 file system on a loop device, the PostgreSQL
# cluster and the hub's data on it, and a blkio cgroup (cgroup v1) that
# throttles the device for the bench and everything it starts. As root.
#
#   bench/hub/erase_throttled.sh build/bench/hub/hub_erase_bench [work folder]
#
# The work folder (default /var/tmp/erase-bench) holds the disk's image
# (4 GiB, sparse); the loop device, the mount and the cgroup go at the end.
set -euo pipefail
bench=$(realpath "$1")
work=${2:-/var/tmp/erase-bench}
blkio=/sys/fs/cgroup/blkio
if ! grep -q " $blkio cgroup .*blkio" /proc/mounts; then
  mkdir -p "$blkio" && mount -t cgroup -o blkio cgroup "$blkio"
fi
mkdir -p "$work/mnt"
truncate -s 4G "$work/disk.img"
loop=$(losetup -f --show "$work/disk.img")
group="$blkio/erase-bench-$$"
cleanup() {
  set +e
  if [ -d "$group" ]; then
    while read -r pid; do echo "$pid" > "$blkio/cgroup.procs"; done < "$group/cgroup.procs"
    rmdir "$group"
  fi
  umount "$work/mnt"
  losetup -d "$loop"
  rm -f "$work/disk.img"
}
trap cleanup EXIT
mkfs.ext4 -q -F "$loop"
mount "$loop" "$work/mnt"
chmod 1777 "$work/mnt"
mkdir "$group"
device=$(cat "/sys/block/$(basename "$loop")/dev")
echo "disk: $loop ($device) on $work/mnt, cgroup $group"
# A child, so that the cleanup above runs in a shell outside the cgroup.
TMPDIR="$work/mnt" ERASE_BENCH_BLKIO="$group" ERASE_BENCH_DEVICE="$device" "$bench"
