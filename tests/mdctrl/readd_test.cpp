// SPDX-License-Identifier: GPL-2.0-or-later
// readd_disk and probe_disk, in-process against the simulated md driver:
// this binary runs under the simulated md driver, each case on a machine of its own,
// with the requests read back from the machine's request log.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mdctrl.h"
#include "sim_machine.h"

namespace {

// Calls readd_disk or probe_disk on one slot of an array and checks the result, errno, the logged
// requests and the array's status line. Each case first changes the machine from outside through
// mdsim, then enters it for the call and leaves before comparing. The two arrays differ in
// metadata: the cases expect a re-add to succeed on md0 and to be refused with EINVAL on md1.
constexpr char scenario[] =
    "dir /var/run/zelmo\n"
    "node /var/run/zelmo/md0 9 0\n"
    "node /var/run/zelmo/md1 9 1\n"
    "node /dev/sda1 8 1\n"
    "node /dev/sdb1 8 17\n"
    "node /dev/sdc1 8 33\n"
    "node /dev/sdd1 8 49\n"
    "array md0 multipath metadata=0.90\n"
    "member sda1\n"
    "member sdb1\n"
    "array md1 multipath metadata=1.2\n"
    "member sdc1\n"
    "member sdd1\n";

struct readd_case {
    const char* what;
    std::vector<std::vector<std::string>> before;  // mdsim commands, ROOT goes after the first word
    bool probe;
    // Creates the slot's device node before the call; the probe case without it expects ENOENT and
    // no request.
    bool make_disk_node;
    // On md0, sdb1 is slot 1 while active and slot 2 once failed, like the bracket in its status
    // line.
    int32_t number, slot, major, minor;
    int32_t result;
    int error;  // errno after a failure; 0: not looked at (success, or a probe that read nothing and
                // so set none, where the simulated md driver's own calls may leave any value)
    std::vector<std::string> log;  // "mdN REQUEST ARGUMENT RESULT ERRNO"
    const char* member_line;       // the array's line in /proc/mdstat afterwards
};

void PrintTo(const readd_case& c, std::ostream* os) { *os << c.what; }

class readd_on_simulated_driver : public ::testing::TestWithParam<readd_case> {
protected:
    void SetUp() override {
        const char* preload = std::getenv("LD_PRELOAD");
        if (preload == nullptr || std::strstr(preload, "mdsim") == nullptr)
            GTEST_SKIP() << "not running under the preload library of the simulated md driver";
        ASSERT_STREQ(run_dir, "/var/run/zelmo");
        machine_.create(scenario);
    }
    // Also runs after a failed ASSERT, which would otherwise leave the process inside the machine
    // for the next case.
    void TearDown() override { sim_machine::leave(); }

    // The request log without its time and pid, all from this process.
    std::vector<std::string> log_lines() {
        std::vector<std::string> lines;
        for (const std::string& entry : machine_.request_log()) {
            std::istringstream in(entry);
            std::string time, pid, rest;
            // getline keeps the blank after the pid, and substr(1) below drops it; an entry with
            // nothing after its pid ends the list.
            if (!(in >> time >> pid && std::getline(in, rest))) break;
            EXPECT_EQ(pid, std::to_string(getpid()));
            lines.push_back(rest.substr(1));
        }
        return lines;
    }

    std::string array_line(int32_t number) {
        std::istringstream in(machine_.mdstat());
        // The colon keeps md1 from matching md10; an array without a line gives an empty string,
        // as the cases for md2 and md3 expect.
        const std::string prefix = "md" + std::to_string(number) + " : ";
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(prefix, 0) == 0) return line;
        return {};
    }

    sim_machine machine_;
};

TEST_P(readd_on_simulated_driver, sends_the_requests_in_order) {
    const readd_case& c = GetParam();
    // Copied because the root is inserted: {"fail", "md0", "sdb1"} runs as fail ROOT md0 sdb1.
    for (std::vector<std::string> command : c.before) {
        command.insert(command.begin() + 1, machine_.root());
        const program_result r = machine_.mdsim(command);
        EXPECT_EQ(r.exit_status, 0) << r.err;
    }
    md_array array{};
    array.number = c.number;
    array.disk[c.slot].state = md_disk_working;
    array.disk[c.slot].major = c.major;
    array.disk[c.slot].minor = c.minor;

    machine_.enter();
    if (c.make_disk_node) {
        ASSERT_EQ(make_disk_node(array, c.slot), 0) << std::strerror(errno);
    }
    // Cleared after the node is made and saved before leave and the checks, so that the value
    // compared comes from the call.
    errno = 0;
    const int32_t result = c.probe ? probe_disk(array, c.slot) : readd_disk(array, c.slot);
    const int error = errno;
    sim_machine::leave();

    EXPECT_EQ(result, c.result);
    if (c.error != 0) {
        EXPECT_EQ(error, c.error) << std::strerror(error);
    }
    EXPECT_EQ(log_lines(), c.log);
    EXPECT_EQ(array_line(c.number), c.member_line);
}

constexpr char md0_both[] = "md0 : active multipath sdb1[1] sda1[0]";
constexpr char md0_sdb1_failed[] = "md0 : active multipath sdb1[2](F) sda1[0]";
constexpr char md0_sdb1_readded[] = "md0 : active multipath sdb1[1] sda1[0]";
constexpr char md1_both[] = "md1 : active multipath sdd1[1] sdc1[0]";

// The requests carry the device as major * 256 + minor: 8:17 is 2065 and 8:49 is 2097. A refused
// remove is the only entry in the log, with no add after it. A refused add comes when the remove
// has already taken effect, so md1 is left with sdc1 alone. Three interrupted reads still end in a
// re-add, while an empty read gives -1 and no request.
const readd_case cases[] = {
    {"readd_faulty_member", {{"fail", "md0", "sdb1"}}, false, false, 0, 2, 8, 17, 0, 0,
     {"md0 HOT_REMOVE_DISK 2065 0 -", "md0 HOT_ADD_DISK 2065 0 -"}, md0_sdb1_readded},
    {"readd_active_member_remove_refused", {}, false, false, 0, 1, 8, 17, -1, EBUSY,
     {"md0 HOT_REMOVE_DISK 2065 -1 EBUSY"}, md0_both},
    {"readd_removed_but_add_refused", {{"fail", "md1", "sdd1"}}, false, false, 1, 1, 8, 49, -1, EINVAL,
     {"md1 HOT_REMOVE_DISK 2097 0 -", "md1 HOT_ADD_DISK 2097 -1 EINVAL"}, "md1 : active multipath sdc1[0]"},
    {"readd_injected_remove_failure", {{"fail", "md0", "sdb1"}, {"inject", "request", "HOT_REMOVE_DISK", "EIO"}},
     false, false, 0, 2, 8, 17, -1, EIO, {"md0 HOT_REMOVE_DISK 2065 -1 EIO"}, md0_sdb1_failed},
    {"readd_without_array_node", {}, false, false, 3, 0, 8, 17, -1, ENOENT, {}, ""},
    {"probe_without_disk_node", {{"fail", "md0", "sdb1"}}, true, false, 0, 2, 8, 17, -1, ENOENT, {}, md0_sdb1_failed},
    {"probe_empty_node_sends_nothing", {{"fail", "md0", "sdb1"}, {"inject", "read", "8:17", "empty"}}, true, true,
     0, 2, 8, 17, -1, 0, {}, md0_sdb1_failed},
    {"probe_retries_interrupted_reads", {{"fail", "md0", "sdb1"}, {"inject", "read", "8:17", "eintr", "3"}}, true,
     true, 0, 2, 8, 17, 0, 0, {"md0 HOT_REMOVE_DISK 2065 0 -", "md0 HOT_ADD_DISK 2065 0 -"}, md0_sdb1_readded},
    {"probe_then_readd_refused", {}, true, true, 0, 1, 8, 17, -1, EBUSY, {"md0 HOT_REMOVE_DISK 2065 -1 EBUSY"},
     md0_both},
    {"probe_disk_node_but_no_array_node", {}, true, true, 2, 0, 8, 33, -1, ENOENT, {}, ""},
};

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(mdctrl, readd_on_simulated_driver, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
