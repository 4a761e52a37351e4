#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# mdsim's bash completion on a machine of the example scenario: commands,
# options, the machine's arrays and members, what inject and behave take.
#   completion_test.sh MDSIM COMPLETION SCENARIO
set -uo pipefail
mdsim=$1 completion=$2 scenario=$3
PATH=$(dirname "$mdsim"):$PATH
# shellcheck source=/dev/null
source "$completion"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mdsim create "$work/m" "$scenario" || { echo "completion_test.sh: cannot make the machine" >&2; exit 1; }
failed=0

# expect LINE "WORDS..." "EXPECTED": what completing the last word offers.
expect() {
    local line=$1 words=$2 want=$3
    read -r -a COMP_WORDS <<< "$words"
    [[ $words == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _mdsim
    local got="${COMPREPLY[*]}"
    if [ "$got" != "$want" ]; then
        echo "completion_test.sh:$line: '$words': got '$got', expected '$want'" >&2
        failed=1
    fi
}

expect $LINENO "mdsim cr" "create"
expect $LINENO "mdsim re" "restore remove record"
expect $LINENO "mdsim run --pre" "--preload-only"
expect $LINENO "mdsim fail $work/m " "md0 md1 md2"
expect $LINENO "mdsim restore $work/m md1 " "sdc1 sdd1 sde1"
expect $LINENO "mdsim finish $work/m md" "md0 md1 md2"
expect $LINENO "mdsim inject $work/m " "request read mdstat clear"
expect $LINENO "mdsim inject $work/m request SET" "SET_DISK_FAULTY"
expect $LINENO "mdsim inject $work/m request HOT_ADD_DISK EB" "EBUSY"
expect $LINENO "mdsim inject $work/m request HOT_ADD_DISK EIO a" "always"
expect $LINENO "mdsim inject $work/m mdstat " "unreadable"
expect $LINENO "mdsim inject $work/m read 8:1 e" "empty eintr"
expect $LINENO "mdsim inject $work/m request ADD" "ADD_NEW_DISK"
expect $LINENO "mdsim be" "behave"
expect $LINENO "mdsim behave $work/m sd" "sda1 sdb1 sdc1 sdd1 sde1 sdf1 sdg1"
expect $LINENO "mdsim behave $work/m sda1 " "dead flapping slow fail-after normal"
expect $LINENO "mdsim behave $work/m sda1 flapping " "500ms 1s 5s"
expect $LINENO "mdsim behave $work/m sda1 dead " ""
expect $LINENO "mdsim adv" "advance"
expect $LINENO "mdsim advance $work/m 1" "1s 10s 1m 1h"
expect $LINENO "mdsim pl" "plot"
expect $LINENO "mdsim log $work/m --f" "--follow"
expect $LINENO "mdsim log $work/m --kind " "request attribute command fault"
expect $LINENO "mdsim log $work/m --json --array " "md0 md1 md2"
expect $LINENO "mdsim log $work/m --device sd" "sda1 sdb1 sdc1 sdd1 sde1 sdf1 sdg1"
expect $LINENO "mdsim log $work/m --kind fault --s" "--since"
expect $LINENO "mdsim fail /nonexistent " ""
exit $failed
