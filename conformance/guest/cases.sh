# SPDX-License-Identifier: GPL-2.0-or-later
# shellcheck shell=dash
# The cases, run inside the guest by init. Every case leaves its files under
# /results/CASE; every request step under /results/CASE/steps/NN, with the
# recorded machine before it, so that the host can replay it on the simulated md driver.
# /results/manifest tells the host what to check of each case, one line each:
#   case CASE                    the case ran; its snapshots and steps are checked
#   result CASE NN RESULT        step NN's output ends with "-> RESULT"
#   healed CASE NN N             after step NN, mdN shows no faulty member
#   array-node CASE N            md-control mkarray N made the node of mdN
#   array-node-taken CASE N      md-control mkarray N found the node there already
#   run-directory CASE COUNT     the first COUNT lines of CASE/nodes: the run directory made
#   disk-nodes CASE SNAP DESC... the member nodes of these descriptor numbers were made
#                                for every array of snapshot SNAP
#   paths CASE N COUNT           pass K of zelmo-simfail leaves min(K, COUNT-1) paths of mdN failed
#   untouched CASE N             no pass fails a member of mdN
#   pass CASE K SNAP MS          snapshot SNAP shows the machine MS ms after zelmo-simfail
#                                started, after K passes (0: the machine it starts on)
#   stopped CASE NAME SIGNAL     zelmo-simfail, stopped by SIGNAL, left exit status 0 in
#                                CASE/NAME.status and its message in CASE/NAME.err
#   loop CASE RUN HANDLER SNAP   run RUN of the path-recovery loop: mdadm --monitor with HANDLER
#                                (CASE/RUN.handler: what it printed), then zelmo-simfail,
#                                started on the machine of snapshot SNAP
#   loop-pass CASE RUN K SNAP MS snapshot SNAP shows the machine MS ms after zelmo-simfail
#                                started in RUN, after K passes
#   loop-stop CASE RUN MS SNAP   zelmo-simfail of RUN was stopped MS ms after it started;
#                                snapshot SNAP shows the machine once the monitor stopped
#   mended CASE RUN N            each pass of RUN leaves every path of mdN in sync, each
#                                Fail the handler heard followed by its re-add (the
#                                control library's may meet the kernel's EEXIST, below)
#   unmended CASE RUN N COUNT    pass K of RUN leaves min(K, COUNT-1) paths of mdN out, the
#                                handler's re-add of each refused
set -u
export MDADM_NO_UDEV=1
R=/results
case_name=
case_dir=
step_count=0

say() { echo "case: $*"; }

# note KIND FIELD...: a line of the manifest for the current case.
note() {
  local kind=$1
  shift
  echo "$kind $case_name${*:+ $*}" >> "$R/manifest"
}

# disks FIRST LAST [SIZE]: fresh, sparse files (4 MiB) on /dev/loopFIRST..LAST.
# A resync or recovery only writes what it has done, so large disks keep one
# running for the rest of a case.
disks() {
  mkdir -p /tmp/disks
  for n in $(seq "$1" "$2"); do
    truncate -s "${3:-4M}" "/tmp/disks/$n.img"
    losetup "/dev/loop$n" "/tmp/disks/$n.img"
  done
}

create() { mdadm --create "$@" --run --force < /dev/null > /dev/null 2>> "$case_dir/mdadm.log"; }

begin() {
  case_name=$1
  case_dir=$R/$1
  mkdir -p "$case_dir/steps"
  step_count=0
  note case
  say "$1"
}

# view NAME COMMAND...: one of mdadm's views of the machine in $views_dir/NAME,
# its exit status last, and the command in $views_dir/commands for the
# replay, which runs the same on the recorded machine.
view() {
  local name=$1
  shift
  echo "$name $*" >> "$views_dir/commands"
  "$@" > "$views_dir/$name" 2>&1
  echo "status $?" >> "$views_dir/$name"
}

# mdadm_views DIR: what mdadm says of each array and of the machine, in DIR/mdadm.
# The configuration file is none, on the guest and in the replay alike; mdadm's
# map as the views found it (DIR/mdadm/map), which names the arrays of MD_DEVNAME.
mdadm_views() {
  views_dir=$1/mdadm
  mkdir -p "$views_dir"
  [ -f /run/mdadm/map ] && cp /run/mdadm/map "$views_dir/map"
  local a md
  for a in /sys/block/md*; do
    [ -e "$a/md/array_state" ] || continue
    md=${a##*/}
    [ "$(cat "$a/md/array_state")" = clear ] && continue
    view "detail.$md" mdadm --detail --config=/dev/null "/dev/$md"
    view "export.$md" mdadm --detail --export --config=/dev/null "/dev/$md"
    view "test.$md" mdadm --detail --test --config=/dev/null "/dev/$md"
    view "query.$md" mdadm --query --config=/dev/null "/dev/$md"
  done
  view scan mdadm --detail --scan --config=/dev/null
  view monitor mdadm --monitor --oneshot --scan --config=/dev/null --program=/bin/echo
}

# examine DIR: mdadm --examine of every loop device in use, one file each
# (DIR/examine.loopN), members or not: the superblocks as the kernel keeps them.
# The md driver writes superblocks past the devices' page cache: what a
# read finds there may be older, so the cache goes first.
examine() {
  mkdir -p "$1"
  sync
  echo 3 > /proc/sys/vm/drop_caches
  for l in /sys/block/loop*; do
    [ -e "$l/loop/backing_file" ] || continue
    blockdev --flushbufs "/dev/${l##*/}" 2> /dev/null
    mdadm --examine "/dev/${l##*/}" > "$1/examine.${l##*/}" 2>&1
  done
}

# superblocks DIR: the raw 4 KiB of every loop device's superblock
# (DIR/sb.loopN): at 4 KiB for metadata 1.2 with the 4 KiB after it (an
# internal bitmap's superblock), at the end for 0.90 (MD_NEW_SIZE_SECTORS),
# for a closer look at what the kernel writes and for the replay, which
# gives a device that is no member the superblock it had.
superblocks() {
  local l n sectors
  for l in /sys/block/loop*; do
    [ -e "$l/loop/backing_file" ] || continue
    n=${l##*/}
    case $(sed -n 's/^ *Version : //p' "$1/examine.$n") in
      0.90.00) sectors=$(cat "$l/size")
        dd if="/dev/$n" of="$1/sb.$n" bs=512 skip=$(( (sectors & ~127) - 128 )) count=8 2> /dev/null ;;
      1.2) dd if="/dev/$n" of="$1/sb.$n" bs=4096 skip=1 count=2 2> /dev/null ;;
    esac
  done
}

# snapshot NAME: the real state, what mdadm says of each array and of each
# device, the printer's report and the recorded machine. views=no leaves out
# mdadm's other views (snapshots taken between the failure simulator's passes
# must be quick); examines=no leaves out the members' superblocks.
views=yes
examines=yes
snapshot() {
  local d=$case_dir/snap-$1 tries=0
  mkdir -p "$d"
  # A machine that changed while it was read (a monitor's re-add racing the
  # snapshot) is read again, up to five times, so that the status file, the
  # views, the recording and sysfs all show one moment.
  while :; do
    cat /proc/mdstat > "$d/mdstat"
    rm -f "$d"/detail.*
    for a in /sys/block/md*; do
      [ -e "$a/md/array_state" ] || continue
      local md=${a##*/}
      [ "$(cat "$a/md/array_state")" = clear ] && continue
      mdadm --detail "/dev/$md" > "$d/detail.$md" 2>&1
    done
    zelmo-parsemd > "$d/parsemd" 2> "$d/parsemd.err"
    echo $? > "$d/parsemd.status"
    mdsim record > "$d/record.scn" 2> "$d/record.err"
    sysfs_capture > "$d/sysfs"
    cat /proc/mdstat > "$d/mdstat.after-record"
    tries=$((tries + 1))
    if cmp -s "$d/mdstat" "$d/mdstat.after-record" || [ "$tries" -ge 5 ]; then break; fi
  done
  [ "$examines" = no ] || { examine "$d"; superblocks "$d"; }
  [ "$views" = no ] || mdadm_views "$d"
}

# sysfs_capture: what md clients read besides the status file (sysfs.sh).
# shellcheck disable=SC1091 # copied beside it into the guest's root
. /sysfs.sh

# measure_writes MD MEMBER: the errno of values the kernel refuses, written
# to a member's state and to the array's array_state (busybox echo names it).
measure_writes() {
  local m=/sys/block/$1/md/dev-$2
  {
    for v in bogus "" faulty-x; do
      if echo "$v" > "$m/state" 2> err; then echo "state '$v' -> ok"; else echo "state '$v' -> $(cat err)"; fi
    done
    for v in bogus inactive-x; do
      if echo "$v" > "/sys/block/$1/md/array_state" 2> err; then echo "array_state '$v' -> ok";
      else echo "array_state '$v' -> $(cat err)"; fi
    done
    if echo remove > "$m/state" 2> err; then echo "state 'remove' of an active member -> ok";
    else echo "state 'remove' of an active member -> $(cat err)"; fi
    echo "ls /sys/block/$1: $(names "/sys/block/$1")"
    echo "ls /sys/block/$2: $(names "/sys/block/$2")"
    echo "ls /sys/dev/block: $(names /sys/dev/block)"
    echo "ls /sys/block: $(names /sys/block)"
    cat /proc/partitions
    cat /proc/diskstats
  } > "$case_dir/writes" 2>&1
  rm -f err
}

# /proc/mdstat without the figures of a progress line, which move on while
# a resync or recovery runs.
steady_mdstat() { sed 's/^ *\[[=>.]*\]  \([a-z]*\) =.*/progress \1/' /proc/mdstat; }

step_id() { printf %02d "$step_count"; }

# step COMMAND ARGUMENT...: one request step (md-probe or md-control).
step() {
  step_count=$((step_count + 1))
  local d
  d=$case_dir/steps/$(step_id)
  mkdir -p "$d"
  echo "$*" > "$d/command"
  cat /proc/mdstat > "$d/before-record.mdstat"
  mdsim record > "$d/before.scn" 2> "$d/record.err"
  cat /proc/mdstat > "$d/before.mdstat"
  examine "$d/before"
  superblocks "$d/before"
  # mdadm's map, which names the arrays in what mdadm says (no part of the
  # driver's state: the replay gives the recorded machine this one).
  [ -f /run/mdadm/map ] && cp /run/mdadm/map "$d/map"
  "$@" > "$d/output" 2>&1
  # The md thread finishes some changes after the request (a spare taking
  # over, a recovery given up): the state after the step is the state once
  # it has settled, from half a second on the same twice a quarter apart.
  usleep 500000
  local was now i=0
  now=$(steady_mdstat)
  while [ $i -lt 20 ]; do
    usleep 250000
    was=$now
    now=$(steady_mdstat)
    [ "$now" = "$was" ] && break
    i=$((i + 1))
  done
  cat /proc/mdstat > "$d/after.mdstat"
  examine "$d/after"
}

# expect RESULT: what the last step's request gives, "0 -" or "-1 ERRNO".
expect() { note result "$(step_id)" "$@"; }

finish() {
  for a in /dev/md*; do [ -b "$a" ] && mdadm --stop "$a" > /dev/null 2>&1; done
  for n in $(seq 0 127); do losetup -d "/dev/loop$n" 2> /dev/null; done
  rm -rf /tmp/disks /var/run/zelmo
  if grep -q '^md' /proc/mdstat; then
    say "arrays left over"
    cat /proc/mdstat
  fi
}

# The uptime in ms; its hundredths lose a leading zero, which would make them octal.
uptime_ms() {
  local u f
  u=$(cut -d' ' -f1 /proc/uptime)
  f=${u#*.}
  echo $(( ${u%.*} * 1000 + ${f#0} * 10 ))
}
until_ms() { while [ "$(uptime_ms)" -lt "$1" ]; do usleep 100000; done; }

dev() { cat "/sys/block/$1/dev"; }

# Requests with every kind of argument on array N (a multipath or raid1 of
# loop devices FIRST..LAST), the probe's part of the measured table.
requests() {
  local md=/dev/md$1 first=$2 last=$3
  step md-probe "$md" info:0-40
  step md-probe "$md" "fail:$(dev "loop$first")"
  step md-probe "$md" info:0-40
  step md-probe "$md" "remove:$(dev "loop$last")"
  step md-probe "$md" "remove:$(dev "loop$first")"
  step md-probe "$md" info:0-40
  step md-probe "$md" "add:$(dev "loop$first")"
  step md-probe "$md" info:0-40
  step md-probe "$md" "fail:$(dev loop120)" "remove:$(dev loop120)" "add:$(dev loop120)"
}

echo 1000 > /proc/sys/dev/raid/speed_limit_max

begin multipath-090
disks 0 1; disks 120 120
create /dev/md0 --metadata=0.90 --level=multipath --raid-devices=2 /dev/loop0 /dev/loop1
snapshot created
requests 0 0 1
step md-probe /dev/md0 "fail:$(dev loop1)"
step md-probe /dev/md0 "fail:$(dev loop0)"
snapshot end
finish

begin multipath-12
disks 0 2; disks 120 120
create /dev/md1 --metadata=1.2 --level=multipath --raid-devices=3 /dev/loop0 /dev/loop1 /dev/loop2
snapshot created
requests 1 0 2
snapshot end
finish

begin raid1-090
disks 0 1 256M; disks 120 120 256M
create /dev/md2 --metadata=0.90 --level=1 --raid-devices=2 --assume-clean /dev/loop0 /dev/loop1
snapshot created
# The member added back stays in recovery for the rest of the case.
echo 1 > /proc/sys/dev/raid/speed_limit_min
echo 1 > /proc/sys/dev/raid/speed_limit_max
requests 2 0 1
step md-probe /dev/md2 "fail:$(dev loop1)"
finish
echo 1000 > /proc/sys/dev/raid/speed_limit_min
echo 1000 > /proc/sys/dev/raid/speed_limit_max

begin raid1-bitmap
disks 0 3
# The array with the bitmap comes first in the status file, so that its
# empty line stands between the two arrays.
create /dev/md4 --level=1 --raid-devices=2 --assume-clean /dev/loop2 /dev/loop3
create /dev/md3 --level=1 --raid-devices=2 --bitmap=internal --assume-clean /dev/loop0 /dev/loop1
snapshot two
finish

begin raid1-members
disks 0 6
create /dev/md5 --level=1 --raid-devices=3 --assume-clean /dev/loop0 /dev/loop1 --write-mostly /dev/loop2
mdadm /dev/md5 --fail /dev/loop0 > /dev/null 2>&1
create /dev/md6 --metadata=0.90 --level=1 --raid-devices=2 --assume-clean /dev/loop3 /dev/loop4
mdadm /dev/md6 --add /dev/loop5 > /dev/null 2>&1
snapshot failed-spare-write-mostly
measure_writes md6 loop3
step md-probe /dev/md5 info:0-5
step md-probe /dev/md6 info:0-5
snapshot end
finish

begin raid0-linear-raid5-raid10
disks 0 10
create /dev/md7 --level=0 --raid-devices=2 /dev/loop0 /dev/loop1
create /dev/md8 --level=linear --raid-devices=2 /dev/loop2 /dev/loop3
create /dev/md9 --level=5 --raid-devices=3 --assume-clean /dev/loop4 /dev/loop5 /dev/loop6
create /dev/md10 --level=10 --raid-devices=4 --assume-clean /dev/loop7 /dev/loop8 /dev/loop9 /dev/loop10
snapshot four
step md-probe /dev/md7 info:0-3 "fail:$(dev loop0)"
step md-probe /dev/md9 "fail:$(dev loop4)" "fail:$(dev loop5)"
snapshot end
finish

begin inactive
disks 0 2
create /dev/md11 --level=5 --raid-devices=3 --assume-clean /dev/loop0 /dev/loop1 /dev/loop2
mdadm --stop /dev/md11 > /dev/null 2>&1
mdadm --incremental /dev/loop0 > /dev/null 2>&1
snapshot one-of-three
step md-probe /dev/md11 info:0-3 "fail:$(dev loop0)" "remove:$(dev loop0)"
finish

begin read-only
disks 0 3
create /dev/md12 --level=1 --raid-devices=2 --assume-clean /dev/loop0 /dev/loop1
mdadm --readonly /dev/md12 > /dev/null 2>&1
create /dev/md13 --level=1 --raid-devices=2 --assume-clean /dev/loop2 /dev/loop3
mdadm --stop /dev/md13 > /dev/null 2>&1
echo 1 > /sys/module/md_mod/parameters/start_ro
mdadm --assemble /dev/md13 /dev/loop2 /dev/loop3 > /dev/null 2>&1
echo 0 > /sys/module/md_mod/parameters/start_ro
snapshot read-only-and-auto
step md-probe /dev/md12 info:0-2 "fail:$(dev loop0)"
step md-probe /dev/md12 "remove:$(dev loop0)"
step md-probe /dev/md13 "fail:$(dev loop2)"
snapshot end
finish

begin resync
disks 0 1 256M
echo 1 > /proc/sys/dev/raid/speed_limit_min
echo 1 > /proc/sys/dev/raid/speed_limit_max
create /dev/md14 --level=1 --raid-devices=2 /dev/loop0 /dev/loop1
sleep 2
snapshot running
step md-probe /dev/md14 info:0-2
finish
echo 1000 > /proc/sys/dev/raid/speed_limit_min
echo 1000 > /proc/sys/dev/raid/speed_limit_max

begin many-arrays
disks 0 104
for n in $(seq 0 104); do
  create "/dev/md$(( (n * 37) % 211 + 20 ))" --level=linear --raid-devices=1 "/dev/loop$n"
done
snapshot 105-linear
finish

begin long-member-list
disks 0 29
set --
for n in $(seq 0 29); do set -- "$@" "/dev/loop$n"; done
create /dev/md15 --level=1 --raid-devices=30 --assume-clean "$@"
# 0.90 metadata holds at most 27 members.
disks 30 56
set --
for n in $(seq 30 56); do set -- "$@" "/dev/loop$n"; done
create /dev/md25 --metadata=0.90 --level=1 --raid-devices=27 --assume-clean "$@"
snapshot 30-and-27-members
step md-probe /dev/md15 info:0-40
step md-probe /dev/md25 info:0-40
finish

begin absent-minor
mknod /dev/md99 b 9 99 2> /dev/null
step md-probe /dev/md99 info:0 fail:7:0 remove:7:0 add:7:0
snapshot after-open
rm -f /dev/md99
finish

# The requests the simulated md driver answers without running them, records
# that cannot be copied in or out, and the copy the preload makes with on the
# process itself: on a writable, a read-only and an auto-read-only array and a
# minor without an array.
begin other-requests
disks 0 5
create /dev/md26 --level=1 --raid-devices=2 --assume-clean /dev/loop0 /dev/loop1
create /dev/md27 --level=1 --raid-devices=2 --assume-clean /dev/loop2 /dev/loop3
mdadm --readonly /dev/md27 > /dev/null 2>&1
create /dev/md28 --level=1 --raid-devices=2 --assume-clean /dev/loop4 /dev/loop5
mdadm --stop /dev/md28 > /dev/null 2>&1
echo 1 > /sys/module/md_mod/parameters/start_ro
mdadm --assemble /dev/md28 /dev/loop4 /dev/loop5 > /dev/null 2>&1
echo 0 > /sys/module/md_mod/parameters/start_ro
mknod /dev/md97 b 9 97 2> /dev/null
snapshot three
step md-probe /dev/md26 version unmapped:version readonly:version unmapped:array readonly:array \
  unmapped:info readonly:info bitmap unmapped:bitmap readonly:bitmap unmapped:adddisk unmapped:setarray \
  unmapped:size64 readonly:size64 selfcopy
step md-probe /dev/md26 restart run nack
step md-probe /dev/md27 nack run
step md-probe /dev/md27 restart
step md-probe /dev/md28 nack
step md-probe /dev/md97 version unmapped:array unmapped:info bitmap run restart nack unmapped:adddisk \
  unmapped:setarray
snapshot end
rm -f /dev/md97
finish

# The control library on 0.90 and 1.2 multipath and raid1 arrays.
# The descriptor number of the first faulty member of array N, from the status line.
faulty_desc() { grep "^md$1 " /proc/mdstat | tr ' ' '\n' | sed -n 's/^[^[]*\[\([0-9]*\)\](F)$/\1/p' | head -n 1; }
# fail N MEMBER: mdadm fails it; wait until the kernel has taken it out of its slot.
fail_member() {
  mdadm "/dev/md$1" --fail "/dev/$2" > /dev/null 2>&1
  local i=0
  while [ "$(cat "/sys/block/md$1/md/dev-$2/slot" 2> /dev/null)" != none ] && [ $i -lt 50 ]; do
    usleep 100000
    i=$((i + 1))
  done
}
begin control
disks 0 11
create /dev/md16 --metadata=0.90 --level=multipath --raid-devices=3 /dev/loop0 /dev/loop1 /dev/loop2
create /dev/md17 --metadata=1.2 --level=multipath --raid-devices=3 /dev/loop3 /dev/loop4 /dev/loop5
create /dev/md18 --metadata=0.90 --level=1 --raid-devices=3 --assume-clean /dev/loop6 /dev/loop7 /dev/loop8
create /dev/md19 --metadata=1.2 --level=1 --raid-devices=3 --assume-clean /dev/loop9 /dev/loop10 /dev/loop11
{
  md-control rundir
  md-control rundir
} > "$case_dir/nodes" 2>&1
note run-directory 2
for n in 16 17 18 19 98; do
  {
    md-control mkarray $n
    md-control mkdisk $n 0
    md-control mkdisk $n 1
  } >> "$case_dir/nodes" 2>&1
  note array-node $n
done
md-control mkarray 16 >> "$case_dir/nodes" 2>&1
note array-node-taken 16
snapshot nodes
note disk-nodes nodes 0 1
for n in 16 17 18 19; do
  # 0.90 metadata takes a failed member back; 1.2 refuses it.
  case $(cat /sys/block/md$n/md/metadata_version) in
    0.90) back="0 -" ;;
    *) back="-1 EINVAL" ;;
  esac
  set -- /sys/block/md$n/md/dev-*
  first=${1##*/dev-} second=${2##*/dev-}
  step md-control readd $n 0
  expect -1 EBUSY
  fail_member $n "$first"
  slot=$(faulty_desc $n)
  snapshot failed-$n
  step md-control readd $n "${slot:-0}"
  expect "$back"
  note healed "$(step_id)" $n
  mdadm --wait /dev/md$n > /dev/null 2>&1
  snapshot readded-$n
  fail_member $n "$second"
  slot=$(faulty_desc $n)
  md-control mkdisk $n "${slot:-0}" >> "$case_dir/nodes" 2>&1
  step md-control probe $n "${slot:-0}"
  expect "$back"
  mdadm --wait /dev/md$n > /dev/null 2>&1
  snapshot probed-$n
done
step md-control readd 98 0
expect -1 ENODEV
# Slot 5 holds no member: device 0:0 is in no array.
step md-control readd 17 5
expect -1 ENXIO
snapshot end
finish

# The failure simulator on multipath arrays of 2, 3 and 4 paths, a raid1 and
# a multipath array without a node.
begin simfail
disks 0 13
create /dev/md20 --level=multipath --raid-devices=2 /dev/loop0 /dev/loop1
create /dev/md21 --metadata=0.90 --level=multipath --raid-devices=3 /dev/loop2 /dev/loop3 /dev/loop4
create /dev/md22 --level=multipath --raid-devices=4 /dev/loop5 /dev/loop6 /dev/loop7 /dev/loop8
create /dev/md23 --level=1 --raid-devices=3 --assume-clean /dev/loop9 /dev/loop10 /dev/loop11
create /dev/md24 --level=multipath --raid-devices=2 /dev/loop12 /dev/loop13
md-control rundir > /dev/null
for n in 20 21 22 23; do md-control mkarray $n > /dev/null; done
for n in 20 21 22; do note paths $n "$(cat /sys/block/md$n/md/raid_disks)"; done
note untouched 23
note untouched 24
snapshot pass0
note pass 0 pass0 0
start=$(uptime_ms)
zelmo-simfail 2> "$case_dir/simfail.err" &
pid=$!
# Passes come 5 s apart from 5 s after start: look half way between them.
views=no
for pass in 1 2 3 4; do
  at=$((pass * 5000 + 2500))
  until_ms $((start + at))
  snapshot pass$pass
  note pass $pass pass$pass $at
done
views=yes
kill -TERM $pid
wait $pid
echo "TERM $?" > "$case_dir/simfail.status"
note stopped simfail "$(kill -l TERM)"
for sig in HUP INT QUIT TERM; do
  zelmo-simfail 2> "$case_dir/simfail-$sig.err" &
  pid=$!
  sleep 1
  kill -$sig $pid
  wait $pid
  echo "$sig $?" > "$case_dir/simfail-$sig.status"
  note stopped simfail-$sig "$(kill -l $sig)"
done
snapshot end
finish

# mdadm's own --fail and --remove, as steps: what mdadm says and the state after.
begin mdadm-fail-remove
disks 0 2
create /dev/md40 --level=1 --raid-devices=3 --assume-clean /dev/loop0 /dev/loop1 /dev/loop2
snapshot created
step mdadm /dev/md40 --fail /dev/loop0
step mdadm /dev/md40 --remove /dev/loop0
step mdadm /dev/md40 --remove /dev/loop1
step mdadm /dev/md40 --fail /dev/loop9
snapshot end
finish

# mdadm's own --stop, --assemble and --incremental, as steps: arrays stopped
# and put together again from their members' superblocks. A home host of
# their own makes the names the same on any machine that replays them.
begin mdadm-stop-assemble
disks 0 10
create /dev/md41 --homehost=zelmo --level=1 --raid-devices=2 --assume-clean /dev/loop0 /dev/loop1
create /dev/md42 --homehost=zelmo --metadata=0.90 --level=multipath --raid-devices=2 /dev/loop2 /dev/loop3
create /dev/md43 --homehost=zelmo --level=5 --raid-devices=3 --assume-clean /dev/loop4 /dev/loop5 /dev/loop6
create /dev/md44 --homehost=zelmo --level=1 --raid-devices=2 --assume-clean /dev/loop7 /dev/loop8
create /dev/md45 --homehost=zelmo --level=multipath --raid-devices=2 /dev/loop9 /dev/loop10
snapshot created
step mdadm --stop /dev/md41
step mdadm --stop /dev/md41
step mdadm --stop /dev/md49
step mdadm --assemble --homehost=zelmo /dev/md41 /dev/loop0 /dev/loop1
step mdadm --stop /dev/md42
step mdadm --assemble --homehost=zelmo /dev/md42 /dev/loop2 /dev/loop3
step mdadm --stop /dev/md43
step mdadm --assemble --homehost=zelmo /dev/md43 /dev/loop4 /dev/loop5
step mdadm --stop /dev/md43
step mdadm --assemble --homehost=zelmo --run /dev/md43 /dev/loop4 /dev/loop5
step mdadm /dev/md44 --fail /dev/loop8
step mdadm --stop /dev/md44
step mdadm --assemble --homehost=zelmo /dev/md44 /dev/loop7 /dev/loop8
step mdadm --stop /dev/md41
step mdadm --incremental --homehost=zelmo /dev/loop0
step mdadm --incremental --homehost=zelmo /dev/loop1
snapshot assembled
step mdadm --stop /dev/md41
step mdadm --stop /dev/md42
step mdadm --assemble --scan --homehost=zelmo --config=/dev/null
step mdadm --stop --scan
step mdadm --assemble --scan --homehost=zelmo --config=/dev/null --run
step mdadm --stop /dev/md45
step mdadm --assemble --homehost=zelmo /dev/md45 /dev/loop9 /dev/loop10
# A node of an array the driver has not made.
mknod /dev/md49 b 9 49
step mdadm --stop /dev/md49
snapshot end
finish

# The path-recovery loop: zelmo-simfail fails paths while mdadm --monitor
# runs a handler on each event that re-adds the failed path: mdadm's own
# --re-add, then the control library's, which only 0.90 arrays take back.
begin recovery
disks 0 9
create /dev/md60 --metadata=0.90 --level=multipath --raid-devices=2 /dev/loop0 /dev/loop1
create /dev/md61 --metadata=0.90 --level=multipath --raid-devices=3 /dev/loop2 /dev/loop3 /dev/loop4
create /dev/md62 --level=multipath --raid-devices=2 /dev/loop5 /dev/loop6
create /dev/md63 --level=multipath --raid-devices=3 /dev/loop7 /dev/loop8 /dev/loop9
md-control rundir > /dev/null
for n in 60 61 62 63; do md-control mkarray $n > /dev/null; done
# loop RUN HANDLER: the monitor with HANDLER, then three passes of zelmo-simfail.
loop() {
  local run=$1 handler=$2 monitor pid pass at start i=0
  snapshot "$run-start"
  note loop "$run" "$handler" "$run-start"
  : > "$case_dir/$run.handler"
  # The monitor dies of the signal that stops it: a shell around it keeps
  # the shell's report of that out of the log.
  (
    mdadm --monitor --scan --delay=1 --config=/dev/null --program="/bin/$handler" > "$case_dir/$run.handler" 2>&1 &
    echo $! > /tmp/monitor.pid
    wait
  ) 2> /dev/null &
  monitor=$!
  while [ "$(grep -c '^NewArray' "$case_dir/$run.handler")" -lt 4 ] && [ $i -lt 300 ]; do
    usleep 100000
    i=$((i + 1))
  done
  start=$(uptime_ms)
  zelmo-simfail 2> "$case_dir/$run.simfail.err" &
  pid=$!
  # The kernel writes a re-added path's superblocks after the status file
  # shows it back: the passes' snapshots keep no --examine, which might see
  # a later event count than the recording.
  views=no examines=no
  for pass in 1 2 3; do
    at=$((pass * 5000 + 2500))
    until_ms $((start + at))
    snapshot "$run-pass$pass"
    note loop-pass "$run" $pass "$run-pass$pass" $at
  done
  views=yes examines=yes
  kill -TERM $pid
  wait $pid
  note loop-stop "$run" $(($(uptime_ms) - start)) "$run-end"
  # The monitor's last round (it looks every second) before it stops.
  sleep 2
  kill -TERM "$(cat /tmp/monitor.pid)"
  wait $monitor
  rm -f /tmp/monitor.pid
  snapshot "$run-end"
}
loop mdadm mdadm-readd
for n in 60 61 62 63; do note mended mdadm $n; done
loop library library-readd
note mended library 60
note mended library 61
note unmended library 62 2
note unmended library 63 3
finish

# Devices added to running arrays by mdadm itself (--re-add of a removed
# member, --add of a fresh device and of a former member), the requests
# behind them (ADD_NEW_DISK as mdadm fills it, HOT_ADD_DISK) and the errors
# of the driver and of mdadm.
begin mdadm-add
disks 0 17
disks 18 19 1M
truncate -s 0 /tmp/disks/20.img
losetup /dev/loop20 /tmp/disks/20.img
disks 21 23
create /dev/md41 --level=multipath --raid-devices=2 --metadata=1.2 /dev/loop0 /dev/loop1
create /dev/md42 --level=multipath --raid-devices=2 --metadata=0.90 /dev/loop2 /dev/loop3
create /dev/md43 --level=1 --raid-devices=2 --metadata=1.2 --bitmap=none --assume-clean /dev/loop4 /dev/loop5
create /dev/md44 --level=1 --raid-devices=2 --metadata=1.2 --bitmap=internal --assume-clean /dev/loop6 /dev/loop7
create /dev/md45 --level=1 --raid-devices=2 --metadata=0.90 --assume-clean /dev/loop8 /dev/loop9
create /dev/md46 --level=linear --raid-devices=2 --metadata=1.2 /dev/loop10 /dev/loop11
create /dev/md47 --level=1 --raid-devices=2 --metadata=1.2 --assume-clean /dev/loop15 /dev/loop16
mdadm --stop /dev/md47 > /dev/null 2>&1
mdadm --build /dev/md48 --level=1 --raid-devices=2 --assume-clean /dev/loop21 /dev/loop22 > /dev/null 2>> "$case_dir/mdadm.log"
# The bitmap daemon lets md44's clean page go after a few seconds: before the
# steps, so that none of them sees it change.
i=0
while ! grep -q 'bitmap: 0/1 pages' /proc/mdstat && [ $i -lt 100 ]; do usleep 100000; i=$((i + 1)); done
snapshot created
step mdadm /dev/md41 --fail /dev/loop0 --remove /dev/loop0
step mdadm /dev/md41 --re-add /dev/loop0
step mdadm /dev/md41 --add /dev/loop12
step mdadm /dev/md42 --fail /dev/loop2 --remove /dev/loop2
step mdadm /dev/md42 --re-add /dev/loop2
step mdadm /dev/md42 --add /dev/loop13
step mdadm /dev/md43 --fail /dev/loop4 --remove /dev/loop4
step mdadm /dev/md43 --re-add /dev/loop4
step mdadm /dev/md43 --add /dev/loop4
mdadm --wait /dev/md43 > /dev/null 2>&1
step mdadm /dev/md44 --fail /dev/loop6 --remove /dev/loop6
step mdadm /dev/md44 --re-add /dev/loop6
step mdadm /dev/md45 --fail /dev/loop8 --remove /dev/loop8
step mdadm /dev/md45 --re-add /dev/loop8
step mdadm /dev/md45 --add /dev/loop8
# The recoveries the adds started end before the machine is recorded.
mdadm --wait /dev/md43 /dev/md44 /dev/md45 > /dev/null 2>&1
snapshot added
step mdadm /dev/md43 --add /dev/loop1
step mdadm /dev/md43 --add /dev/loop5
step mdadm /dev/md43 --add /dev/loop18
step mdadm /dev/md43 --add /dev/loop20
step mdadm /dev/md46 --add /dev/loop14
step md-probe /dev/md43 "new:$(dev loop14):2:-1:0"
step md-probe /dev/md43 "new:$(dev loop1):2:-1:0"
step md-probe /dev/md43 "new:$(dev loop15):2:-1:0"
step md-probe /dev/md43 "new:$(dev loop16):1:1:6"
step md-probe /dev/md43 "new:$(dev loop20):2:-1:0"
step md-probe /dev/md45 "add:$(dev loop18)" "add:$(dev loop20)"
step md-probe /dev/md42 "add:$(dev loop19)"
step mdadm /dev/md48 --add /dev/loop23
mdadm --readonly /dev/md44 > /dev/null 2>&1
step mdadm /dev/md44 --add /dev/loop17
step md-probe /dev/md44 "new:$(dev loop17):2:-1:0"
# A read-only array writes no superblock: a member removed from it keeps a
# current count, and a re-add (MD_DISK_SYNC) is served without turning it
# writable.
step mdadm /dev/md44 --fail /dev/loop7 --remove /dev/loop7
step mdadm /dev/md44 --re-add /dev/loop7
mdadm --readonly /dev/md45 > /dev/null 2>&1
step mdadm /dev/md45 --fail /dev/loop9 --remove /dev/loop9
step mdadm /dev/md45 --re-add /dev/loop9
snapshot end
finish

say "done"
