#!/bin/sh
# Unmounts what a killed mount test left behind: tarnwick-dat mounts at .../tarnwick-mount-PID-N/mnt
# whose test process PID no longer runs. Mounts of running tests and everything else stay.
awk '{ for (i = 7; i <= NF; ++i) if ($i == "-") { if ($(i + 1) == "fuse.tarnwick-dat") print $5; break } }' \
  /proc/self/mountinfo | while read -r point; do
  dir=$(basename "$(dirname "$point")")
  case "$dir" in tarnwick-mount-*-*) ;; *) continue ;; esac
  pid=$(echo "$dir" | cut -d- -f3)
  [ -n "$pid" ] && [ -d "/proc/$pid" ] && continue
  echo "unmounting stale $point" >&2
  fusermount3 -uz "$point" 2>/dev/null || umount -l "$point"
done
exit 0
