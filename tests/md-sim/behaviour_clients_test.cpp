// SPDX-License-Identifier: GPL-2.0-or-later
// A path-recovery monitor's flow on a multipath machine: mdadm --re-add of a
// path that stays dead (an injected fault, the dead behaviour), one that
// flaps, a slow one, one that fails after N operations; every observer
// fires a failure due; mdsim behave's and restore's words.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim_support.h"

namespace {

// Drives a simulated machine from outside, through its command line and ordinary programs such as
// mdadm, dd and cat, and compares their exit status and text. A test creates a sim_machine from a
// scenario, gives a path a behaviour or injects a fault, then lets time or I/O bring the failure
// on and looks for it in the md0 line that status_line cuts out. run_steps plays a list of
// commands against one machine, each step starting from the state the last one left, so the lists
// cannot be reordered. The two tests that run mdadm skip when no_mdadm gives a reason.
constexpr const char* mdadm = "/usr/sbin/mdadm";

// Both members start in sync, shown as sda1[0] and sdb1[1], so once one fails the other is the
// last path. Tests append further scenario lines to this text, which relies on its final newline.
constexpr char two_paths[] =
    "node /dev/sda1 8 1\nnode /dev/sdb1 8 17\nnode /dev/md0 9 0\n"
    "array md0 multipath metadata=0.90 blocks=16320\nmember sda1\nmember sdb1\n";

// Why mdadm cannot run on a machine here; empty when it can.
std::string no_mdadm() {
    if (access(mdadm, X_OK) != 0) return std::string(mdadm) + " is not installed (tools/install-deps)";
    // An installed unshare does not prove that the kernel lets this user make namespaces, so it is
    // tried with a harmless command. The access test comes first and short-circuits, so a program
    // that is not there is not started.
    if (access("/usr/bin/unshare", X_OK) != 0 || run_program({"/usr/bin/unshare", "-rm", "true"}).exit_status != 0)
        return "no private user and mount namespaces (unshare -rm) here";
    return {};
}

// mdadm ARGS on the machine, in its namespace only: nothing of the host's
// /sys or /run is read or written.
program_result mdadm_on(const sim_machine& m, const std::vector<std::string>& args) {
    std::vector<std::string> argv{MDSIM_CLI, "run", "--require-namespaces", m.root(), "--", mdadm};
    argv.insert(argv.end(), args.begin(), args.end());
    program_options quiet;
    // A leak report from a sanitized build would add text to stderr and could change the exit
    // status, and the callers compare both exactly.
    quiet.env = {"ASAN_OPTIONS=detect_leaks=0"};
    return run_program(argv, quiet);
}

std::string status_line(const sim_machine& m) {
    const std::string text = m.mdstat();
    const size_t at = text.find("md0 :");
    // Without an md0 line the whole text is returned, so a failed comparison prints what was
    // there. If the line is the last and has no newline, the count passed to substr is huge and is
    // cut at the end of the text.
    return at == std::string::npos ? text : text.substr(at, text.find('\n', at) - at);
}

// One command with its full expected result. Exactly one of mdsim and mdadm is filled in. A step
// that leaves out or err unset demands that the command print nothing there, since run_steps
// compares the empty defaults too.
struct step {
    std::vector<std::string> mdsim = {};  // an mdsim command after its ROOT, or
    std::vector<std::string> mdadm = {};  // mdadm's arguments
    int exit_status = 0;
    std::string out = {}, err = {};
};

// The checks are EXPECTs, so a wrong step does not stop the list; later mismatches may just follow
// from the first one reported.
void run_steps(const sim_machine& m, const std::vector<step>& steps) {
    for (const step& s : steps) {
        program_result r;
        std::string shown;
        if (!s.mdsim.empty()) {
            // The machine's root goes in behind the command word: {"fail", "md0", "sda1"} runs as
            // fail ROOT md0 sda1.
            std::vector<std::string> args{s.mdsim[0], m.root()};
            args.insert(args.end(), s.mdsim.begin() + 1, s.mdsim.end());
            r = m.mdsim(args);
            shown = "mdsim " + s.mdsim[0];
        } else {
            r = mdadm_on(m, s.mdadm);
            // Needs at least two mdadm arguments, the array and the option: {"/dev/md0",
            // "--re-add", "/dev/sda1"} is shown as "mdadm --re-add /dev/sda1".
            shown = "mdadm " + s.mdadm[1] + " " + s.mdadm.back();
        }
        // Completes the label of an mdsim step, for instance "mdsim fail md0 sda1". For an mdadm
        // step the vector is empty and the loop does nothing.
        for (size_t i = 1; i < s.mdsim.size(); ++i) shown += " " + s.mdsim[i];
        EXPECT_EQ(r.exit_status, s.exit_status) << shown << "\n" << r.err;
        EXPECT_EQ(r.out, s.out) << shown;
        EXPECT_EQ(r.err, s.err) << shown;
    }
}

// Sets two causes of refusal apart: a fault injected into a request, which goes with inject clear,
// and the dead behaviour, which lasts until behave normal. Each is lifted before the next is
// tried, so an error text can be traced to one cause.
TEST(path_behaviours, mdadm_re_add_of_a_path_is_refused_by_the_fault_and_a_dead_path_fails_again) {
    if (const std::string why = no_mdadm(); !why.empty()) GTEST_SKIP() << why;
    sim_machine m;
    m.create(two_paths);
    const std::string busy = "mdadm: Cannot open /dev/sda1: Device or resource busy\n";
    run_steps(m, {
        {.mdsim = {"fail", "md0", "sda1"}, .exit_status = 0},
        // The re-add through dev-sda1/state meets HOT_ADD_DISK's fault; mdadm
        // then opens the path, which the array still holds.
        {.mdsim = {"inject", "request", "HOT_ADD_DISK", "EIO", "always"}, .exit_status = 0},
        {.mdadm = {"/dev/md0", "--re-add", "/dev/sda1"}, .exit_status = 1, .err = busy},
        {.mdsim = {"inject", "clear"}, .exit_status = 0},
        {.mdsim = {"behave", "sda1", "dead"}, .exit_status = 0,
         .out = "sda1: dead: its reads and writes fail, and it fails again as soon as it is added back\n"},
        // The kernel takes the re-add (it reads nothing of the path), then
        // fails the path again at its first superblock write.
        {.mdadm = {"/dev/md0", "--re-add", "/dev/sda1"}, .exit_status = 0,
         .err = "mdadm: re-add /dev/sda1 to md0 succeed\n"},
        {.mdadm = {"/dev/md0", "--remove", "/dev/sda1"}, .exit_status = 0,
         .err = "mdadm: hot removed /dev/sda1 from /dev/md0\n"},
        // mdadm's own read of the superblock fails.
        {.mdadm = {"/dev/md0", "--re-add", "/dev/sda1"}, .exit_status = 1,
         .err = "mdadm: --re-add for /dev/sda1 to /dev/md0 is not possible\n"},
        {.mdadm = {"/dev/md0", "--add", "/dev/sda1"}, .exit_status = 1,
         .err = "mdadm: failed to write superblock to /dev/sda1\n"},
        {.mdsim = {"restore", "md0", "sda1"}, .exit_status = 1,
         .err = "mdsim: md0: sda1 is dead: no add of it is taken (mdsim behave ROOT sda1 normal first)\n"},
        // ADD_NEW_DISK's fault, always: mdadm's re-add attempt and its add both meet it.
        {.mdsim = {"behave", "8:1", "normal"}, .exit_status = 0, .out = "8:1: normal\n"},
        {.mdsim = {"inject", "request", "ADD_NEW_DISK", "ENOSPC", "always"}, .exit_status = 0},
        {.mdadm = {"/dev/md0", "--add", "/dev/sda1"}, .exit_status = 1,
         .err = "mdadm: add new device failed for /dev/sda1 as 2: No space left on device\n"},
        {.mdsim = {"inject", "clear"}, .exit_status = 0},
        {.mdadm = {"/dev/md0", "--add", "/dev/sda1"}, .exit_status = 0, .err = "mdadm: added /dev/sda1\n"},
    });
    // The last add had neither a fault nor a behaviour against it, so sda1 is back in slot 0
    // without its (F).
    EXPECT_EQ(status_line(m), "md0 : active multipath sda1[0] sdb1[1]");
}

TEST(path_behaviours, a_flapping_path_fails_again_its_period_after_each_re_add) {
    if (const std::string why = no_mdadm(); !why.empty()) GTEST_SKIP() << why;
    sim_machine m;
    m.create(two_paths);
    run_steps(m, {
        {.mdsim = {"behave", "/dev/sda1", "flapping", "1s"}, .exit_status = 0,
         .out = "/dev/sda1: flapping: it fails 1s after each time it joins an array\nmd0: sda1 fails in 1s\n"},
    });
    // Waits bounded only to catch a hang.
    const auto failed_within = [&](std::chrono::seconds bound) {
        // Measured on the steady clock, so a change of the wall clock neither shortens nor
        // stretches the bound. A 1s period normally ends the loop long before 20s.
        for (const auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
            // A failed path loses slot 0 and is listed under number 2, behind the slots 0 and 1 of
            // a two-path array.
            if (status_line(m).find("sda1[2](F)") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    // An ASSERT, because the re-add in the loop needs a path that has already failed.
    ASSERT_TRUE(failed_within(std::chrono::seconds(20))) << status_line(m);
    // Two rounds show that the period starts anew at each re-add, and not just after the first.
    for (int round = 0; round < 2; ++round) {
        const auto re_add = mdadm_on(m, {"/dev/md0", "--re-add", "/dev/sda1"});
        EXPECT_EQ(re_add.exit_status, 0) << re_add.err;
        EXPECT_EQ(re_add.err, "mdadm: re-add /dev/sda1 to md0 succeed\n");
        ASSERT_TRUE(failed_within(std::chrono::seconds(20))) << "round " << round << ": " << status_line(m);
        // Every observer sees it: the path's sysfs state, mdadm's view.
        EXPECT_EQ(m.run({"/bin/cat", "/sys/block/md0/md/dev-sda1/state"}).out, "faulty\n");
    }
    // The same return by mdsim's own command instead of mdadm; its answer announces the next
    // failure, and the last wait proves that it comes.
    const auto restored = m.mdsim({"restore", m.root(), "md0", "sda1"});
    EXPECT_EQ(restored.exit_status, 0) << restored.err;
    EXPECT_EQ(restored.out, "md0: sda1 fails again in 1s (flapping)\n");
    EXPECT_TRUE(failed_within(std::chrono::seconds(20)));
}

// A failure due in the past is fired by whoever looks first.
TEST(path_behaviours, every_observer_fires_a_failure_due) {
    // Each row fills either command or mdsim. The dd row names no text to show, and a search for
    // an empty string succeeds at position 0, so for that row the status line checked afterwards
    // is what proves the failure fired.
    const struct {
        std::string what;
        std::vector<std::string> command = {};  // run on the machine; empty: mdsim's own
        std::vector<std::string> mdsim = {};
        std::string shows = {};
    } observers[] = {
        {.what = "the status file", .command = {"/bin/cat", "/proc/mdstat"}, .shows = "sda1[2](F)"},
        {.what = "sysfs", .command = {"/bin/cat", "/sys/block/md0/md/dev-sda1/state"}, .shows = "faulty"},
        {.what = "a node's read", .command = {"/bin/dd", "if=/dev/sdb1", "of=/dev/null", "bs=4096", "count=1", "status=none"}},
        {.what = "mdsim mdstat", .mdsim = {"mdstat"}, .shows = "sda1[2](F)"},
        {.what = "mdsim state", .mdsim = {"state"}, .shows = "member sda1 dev=8:1 desc=2 faulty"},
    };
    for (const auto& o : observers) {
        // A new machine for each observer: the failure fires once, so on a shared one the first
        // observer would hide whether the others can fire it.
        sim_machine m;
        m.create(std::string(two_paths) + "behave 8:1 flapping 1s due=1000.000\n");
        const program_result r =
            o.command.empty() ? m.mdsim({o.mdsim[0], m.root()}) : m.run(o.command);
        EXPECT_EQ(r.exit_status, 0) << o.what << ": " << r.err;
        EXPECT_NE(r.out.find(o.shows), std::string::npos) << o.what << ": " << r.out;
        EXPECT_EQ(status_line(m), "md0 : active multipath sdb1[1] sda1[2](F)") << o.what;
        // The newline straight after the period matters: a "due=" still on the line would break
        // the match. The behaviour itself stays, ready for the next time the path joins.
        EXPECT_NE(m.mdsim({"state", m.root()}).out.find("behave 8:1 flapping 1s\n"), std::string::npos)
            << o.what << ": nothing due once fired";
    }
}

// A program that waits on the status file, and nothing else, hears the
// failure when it falls due.
TEST(path_behaviours, a_waiter_on_the_status_file_hears_a_flapping_path_fail) {
    sim_machine m;
    m.create(two_paths);
    run_steps(m, {{.mdsim = {"behave", "sda1", "flapping", "1s"}, .exit_status = 0,
                   .out = "sda1: flapping: it fails 1s after each time it joins an array\nmd0: sda1 fails in 1s\n"}});
    // Both expect 0xa, which is the priority bit 0x2 with the error bit 0x8, the way Linux signals
    // a change of /proc/mdstat. The timeout of 20000 ms only bounds a hang.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } waiters[] = {
        // Not read first: a failure that fell due while the program started is still news to it.
        {.args = {"poll", "/proc/mdstat", "20000"}, .out = "ok 1 revents=0xa\n"},
        {.args = {"epoll_wait", "/proc/mdstat", "20000"}, .out = "ok 1 events=0xa data=42\n"},
    };
    for (const auto& w : waiters) {
        const auto waited = probe(m, w.args);
        EXPECT_EQ(waited.exit_status, 0) << w.args[0] << ": " << waited.err;
        EXPECT_EQ(waited.out, w.out) << w.args[0];
        EXPECT_EQ(status_line(m), "md0 : active multipath sdb1[1] sda1[2](F)") << w.args[0];
        // Back, to fail again a period later.
        m.mdsim({"restore", m.root(), "md0", "sda1"});
    }
}

TEST(path_behaviours, a_slow_path_delays_its_reads_and_a_fail_after_path_fails_its_nth) {
    sim_machine m;
    m.create(two_paths);
    run_steps(m, {
        {.mdsim = {"behave", "sdb1", "slow", "200ms"}, .exit_status = 0,
         .out = "sdb1: slow: its reads, writes and requests wait 200ms\n"},
    });
    // Taken before dd starts, so its start-up counts as well. That can only lengthen the measured
    // time, hence a lower bound of 2 x 200ms and no upper one, which a busy host could break.
    const auto start = std::chrono::steady_clock::now();
    const auto read = m.run({"/bin/dd", "if=/dev/sdb1", "of=/dev/null", "bs=4096", "count=2", "status=none"});
    EXPECT_EQ(read.exit_status, 0) << read.err;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400)) << "two reads, 200ms each";

    // 8:17 is sdb1 by its device number, so this replaces the slow behaviour set above under the
    // other name.
    run_steps(m, {
        {.mdsim = {"behave", "8:17", "fail-after", "3"}, .exit_status = 0,
         .out = "8:17: fail-after: its read or write number 3 fails\n"},
    });
    // Of five reads the third fails, so dd reports two full records. Its summary is left on here
    // because the record count is checked.
    const auto failing = m.run({"/bin/dd", "if=/dev/sdb1", "of=/dev/null", "bs=4096", "count=5"});
    EXPECT_EQ(failing.exit_status, 1);
    EXPECT_EQ(failing.err.substr(0, failing.err.find('\n') + 1), "/bin/dd: error reading '/dev/sdb1': Input/output error\n");
    EXPECT_NE(failing.err.find("2+0 records in\n"), std::string::npos) << failing.err;
    EXPECT_EQ(status_line(m), "md0 : active multipath sdb1[2](F) sda1[0]");
    // No behave line at all is left: fail-after is removed once it has fired, and slow was
    // replaced by it, not kept beside it.
    EXPECT_EQ(m.mdsim({"state", m.root()}).out.find("behave"), std::string::npos) << "spent";
}

TEST(path_behaviours, mdsim_behave_says_what_it_did_and_refuses_what_it_cannot) {
    sim_machine m;
    m.create(std::string(two_paths) + "node /dev/sdc1 8 33\narray md1 raid1\nmember sdc1\nmember sdd1 dev=8:49\n");
    const std::string usage = "behave: expected ROOT DEVICE dead|flapping PERIOD|slow DELAY|fail-after COUNT|normal";
    // The rows share one machine and their order counts. sdb1 dies first and is marked faulty,
    // which makes sda1 the last path, so the next row leaves it in sync. Exit status 1 is a
    // refusal by the machine, 2 a command line that cannot be understood.
    const struct {
        std::vector<std::string> args;
        int exit_status = 0;
        std::string out = {}, err = {};
    } cases[] = {
        {.args = {"sdb1", "dead"}, .exit_status = 0,
         .out = "sdb1: dead: its reads and writes fail, and it fails again as soon as it is added back\nmd0: sdb1 marked faulty\n"},
        {.args = {"sda1", "dead"}, .exit_status = 0,
         .out = "sda1: dead: its reads and writes fail, and it fails again as soon as it is added back\n"
                "md0: sda1 left in sync: the array cannot take its failure\n"},
        {.args = {"/dev/sdc1", "fail-after", "1"}, .exit_status = 0,
         .out = "/dev/sdc1: fail-after: its read or write number 1 fails\n"},
        {.args = {"sdb1", "normal"}, .exit_status = 0, .out = "sdb1: normal\n"},
        {.args = {"sdq1", "dead"}, .exit_status = 1, .err = "mdsim: sdq1: no block node of the machine\n"},
        {.args = {"sdb1", "slow", "2d"}, .exit_status = 2,
         .err = "mdsim: behave: bad delay '2d' (a duration such as 500ms, 90s or 5m, up to 1d)\n"},
        {.args = {"sdb1", "fail-after", "0"}, .exit_status = 2, .err = "mdsim: behave: bad count '0'\n"},
        {.args = {"sdb1", "flapping"}, .exit_status = 2, .err = "mdsim: " + usage + "\n"},
        {.args = {"sdb1", "dead", "now"}, .exit_status = 2, .err = "mdsim: " + usage + "\n"},
        {.args = {"sdb1", "asleep"}, .exit_status = 2, .err = "mdsim: " + usage + "\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"behave", m.root()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = m.mdsim(args);
        EXPECT_EQ(r.exit_status, c.exit_status) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
        // Only the first line of stderr is compared. With empty stderr find gives npos, npos + 1
        // wraps to 0, and the result is the empty string the successful rows expect.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err) << c.args[0] << " " << c.args[1];
    }
    EXPECT_EQ(m.mdsim({"behave", m.root()}).exit_status, 2);
    // A directory inside the machine is not its root, and is refused before the device is looked
    // at.
    const auto no_machine = m.mdsim({"behave", m.root() + "/dev", "sda1", "dead"});
    EXPECT_EQ(no_machine.err, "mdsim: " + m.root() + "/dev: not a simulated machine (make one with mdsim create)\n");
    const std::string state = m.mdsim({"state", m.root()}).out;
    // The two lines are matched as one piece, so a line for 8:17 between them would fail: sdb1's
    // behaviour went with normal, and the refused commands after it added none.
    EXPECT_NE(state.find("behave 8:1 dead\nbehave 8:33 fail-after 1\n"), std::string::npos) << state;
}

}  // namespace
