# SPDX-License-Identifier: GPL-2.0-or-later
"""The bookkeeping of the suite: failures, differences from the simulated md driver and
the counts of steps, set against the list of known differences (a new
difference fails, a listed one that is gone is named)."""


class Findings:
    def __init__(self):
        self.failures = []
        self.differences = {}   # (step id, aspect) -> what differs
        self.steps = self.agreeing = self.requests = self.views = 0
        self.agreements = []   # what a comparison found the same, worth saying

    def agree(self, where, what):
        self.agreements.append("%s: %s" % (where, what))

    def fail(self, where, what):
        self.failures.append("%s: %s" % (where, what))

    def differ(self, where, aspect, what):
        self.differences[(where, aspect)] = what


def parse_known(text):
    """known-differences: (step id, aspect) -> its line; # starts a comment."""
    known = {}
    for line in text.splitlines():
        words = line.split(None, 2)
        if len(words) >= 2 and not line.startswith("#"):
            known[(words[0], words[1].rstrip(":"))] = line
    return known


def settle(findings, known):
    """Prints the findings against the known differences; the exit status."""
    status = 0
    for f in findings.failures:
        print("conformance: FAIL " + f)
        status = 1
    for key in sorted(findings.differences):
        listed = key in known
        print("conformance: %s %s %s: %s" % ("known" if listed else "NEW difference", key[0], key[1],
                                              findings.differences[key]))
        status = status if listed else 1
    for key in sorted(set(known) - set(findings.differences)):
        print("conformance: listed but gone (remove it from known-differences): %s %s" % key)
    for a in findings.agreements:
        print("conformance: agrees " + a)
    print("conformance: %d steps compared, %d agreeing" % (findings.steps, findings.agreeing))
    print("conformance: %d views of mdadm compared, %d differing" %
          (findings.views, sum(1 for key in findings.differences if key[1].startswith("mdadm-"))))
    print("conformance: %d requests in those steps; %s" % (findings.requests, "PASS" if status == 0 else "FAIL"))
    return status
