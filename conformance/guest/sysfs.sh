# SPDX-License-Identifier: GPL-2.0-or-later
# shellcheck shell=dash
# Sourced by cases.sh in the guest, and by the replay on the host under
# mdsim run, so that the kernel's and the simulated machine's sysfs are read
# the same way.
# What a client of the md driver reads besides the status file: for each
# array its attributes, each member's, and the links of their device
# numbers; the md lines of /proc/partitions and /proc/diskstats. One line
# each, "PATH=VALUE" ("PATH->TARGET" for a link, "PATH!" when unreadable).
attr() { if v=$(cat "$1" 2> /dev/null); then echo "$1=$v"; else echo "$1!"; fi; }
# names DIR: the names in DIR, sorted, each followed by a blank.
names() { for n in "$1"/*; do [ -e "$n" ] || [ -L "$n" ] && printf '%s ' "${n##*/}"; done; }
link() { if v=$(readlink "$1" 2> /dev/null); then echo "$1->$v"; else echo "$1!"; fi; }
sysfs_capture() {
  local a md f m
  for a in /sys/block/md*; do
    [ -e "$a/md/array_state" ] || continue
    md=${a##*/}
    link "/sys/block/$md"
    echo "ls /sys/block/$md/md: $(names "$a/md")"
    echo "ls /sys/block/$md: $(names "$a")"
    for f in dev size alignment_offset capability discard_alignment events events_async events_poll_msecs \
             ext_range hidden range removable ro; do
      attr "$a/$f"
    done
    echo "$a/uevent=$(tr '\n' ' ' < "$a/uevent")"
    link "$a/bdi"
    link "$a/subsystem"
    for f in array_state level raid_disks metadata_version chunk_size layout component_size degraded \
             sync_action consistency_policy array_size resync_start safe_mode_delay; do
      attr "$a/md/$f"
    done
    link "/sys/dev/block/$(cat "$a/dev")"
    for m in "$a"/md/dev-*; do
      [ -e "$m" ] || continue
      echo "ls $m: $(names "$m")"
      for f in slot state offset size errors recovery_start; do attr "$m/$f"; done
      link "$m/block"
      attr "$m/block/dev"
      link "/sys/dev/block/$(cat "$m/block/dev")"
      link "/sys/block/${m##*/dev-}"
    done
    for f in "$a"/md/rd*; do
      [ -L "$f" ] && link "/sys/block/$md/md/${f##*/}"
    done
  done
  grep ' md[0-9]*$' /proc/partitions | sed 's/^/partitions:/'
  grep ' md[0-9]* ' /proc/diskstats | sed 's/^/diskstats:/'
  sed -n '1,2s/^/partitions-head:/p' /proc/partitions
}

