# SPDX-License-Identifier: GPL-2.0-or-later
"""Checks the results that came back from the guest, and replays every request
step on the simulated md driver.

- Every snapshot: the status printer's report against the one the report
  oracle (oracle.py) works out from mdadm --detail; the recorded machine,
  created with `mdsim create`, must show the same /proc/mdstat byte for byte.
- Every request step: the same command under `mdsim run` on the machine
  recorded just before it must give the same output, and the same
  /proc/mdstat before and after (replay.py).
- The cases' own expectations, as the guest's manifest states them
  (expectations.py).

Differences from the simulated md driver must be listed in known-differences
(differences.py); anything else failing fails the suite.
"""
import argparse
import os
import sys

import differences
import expectations
import oracle
import replay
import results


def check(args):
    findings = differences.Findings()
    rerun = replay.Replay(args.build, args.host_tools, args.scratch, findings)
    log = results.read(args.results, "cases.log")
    if "case: done" not in log:
        findings.fail("guest", "the cases did not all run:\n" + log[-2000:])
    for line in log.splitlines():
        if not line.startswith("case: "):
            findings.fail("guest", line)
    manifest = results.read_manifest(args.results)
    for error in manifest.errors:
        findings.fail("manifest", error)
    directories = set(d for d in os.listdir(args.results) if os.path.isdir(os.path.join(args.results, d)))
    for case in sorted(directories - set(manifest.cases)):
        findings.fail("manifest", "no case %s, yet its results are there" % case)
    for case in sorted(set(manifest.cases) - directories):
        findings.fail("manifest", "case %s left no results" % case)
    for case in sorted(directories & set(manifest.cases)):
        case_dir = os.path.join(args.results, case)
        reports = {}
        for entry in sorted(os.listdir(case_dir)):
            if entry.startswith("snap-"):
                where = "%s/%s" % (case, entry)
                reports[entry] = oracle.check_snapshot(where, os.path.join(case_dir, entry), findings.fail)
                rerun.check_snapshot(where, os.path.join(case_dir, entry))
        steps = os.path.join(case_dir, "steps")
        for s in sorted(os.listdir(steps)):
            rerun.replay_step("%s/%s" % (case, s), os.path.join(steps, s))
        expectations.check_case(case, case_dir, manifest, reports, findings.fail)
        passes = manifest.of(case, "pass")
        if passes:
            rerun.replay_simfail(case, case_dir, [(int(k), "snap-" + snap, int(ms)) for k, snap, ms in passes])
        stops = {run: ms for run, ms, _ in manifest.of(case, "loop-stop")}
        for run, handler, start in manifest.of(case, "loop"):
            rerun.replay_loop(case, case_dir, run, handler, "snap-" + start,
                              [(int(k), "snap-" + snap, int(ms)) for r, k, snap, ms in manifest.of(case, "loop-pass")
                               if r == run], int(stops.get(run, 0)) or None)
    return differences.settle(findings, differences.parse_known(results.read_path(args.known)))


def main():
    p = argparse.ArgumentParser()
    for option in ("--results", "--build", "--host-tools", "--known", "--scratch"):
        p.add_argument(option, required=True)
    sys.exit(check(p.parse_args()))


if __name__ == "__main__":
    main()
