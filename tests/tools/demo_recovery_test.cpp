// SPDX-License-Identifier: GPL-2.0-or-later
// tools/demo-recovery, the path-recovery loop shown on a simulated machine:
// zelmo-simfail fails paths, mdadm --monitor runs each handler, the paths
// come back (0.90 arrays with the control library's re-add; a 1.2 array
// keeps what it lost).
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "run_program.h"

namespace {

constexpr const char* mdadm = "/usr/sbin/mdadm";

// The text of OUT from the line "=== TITLE..." to the next "=== " line.
std::string section(const std::string& out, const std::string& title) {
    const auto begin = out.find("=== " + title);
    if (begin == std::string::npos) return {};
    const auto end = out.find("\n=== ", begin + 1);
    return out.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The status line of mdN's blocks ("[2/1] [_U]") in the status file's text.
std::string slots(const std::string& mdstat, int number) {
    std::smatch m;
    const std::regex line("\nmd" + std::to_string(number) + " : [^\n]*\n[^\n]*(\\[[0-9]+/[0-9]+\\] \\[[U_]+\\])");
    return std::regex_search(mdstat, m, line) ? m[1].str() : "none";
}

TEST(demo_recovery, fails_paths_and_the_handlers_re_add_them) {
    if (access(mdadm, X_OK) != 0) GTEST_SKIP() << mdadm << " is not installed (tools/install-deps)";
    // The demo in private user and mount namespaces whose /sys and /run are
    // empty: mdadm must not reach the host's, whatever it looks for there.
    if (access("/usr/bin/unshare", X_OK) != 0 ||
        run_program({"/usr/bin/unshare", "-rm", "true"}).exit_status != 0)
        GTEST_SKIP() << "no private user and mount namespaces (unshare -rm) here";
    program_options options;
    // Passes a second apart; the monitor's own rounds stay a second long.
    options.env = {"ZELMO_BUILD=" ZELMO_BUILD_DIR, "MDSIM_SLEEP_SCALE=0.2", "ASAN_OPTIONS=detect_leaks=0"};
    options.hang_limit = std::chrono::seconds(240);
    const auto r = run_program({"/usr/bin/unshare", "-rm", "sh", "-c",
                                "mount -t tmpfs none /sys && mount -t tmpfs none /run || exit 99\nexec \"$0\"",
                                ZELMO_SOURCE_DIR "/tools/demo-recovery"},
                               options);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    const std::string with_mdadm = section(r.out, "mdadm --re-add");
    EXPECT_NE(with_mdadm.find("\nFail /dev/md0 /dev/sda1\nmdadm: re-add /dev/sda1 to md0 succeed\n"), std::string::npos)
        << with_mdadm;
    EXPECT_NE(with_mdadm.find("\nFail /dev/md2 /dev/sdf1\nmdadm: re-add /dev/sdf1 to md2 succeed\n"), std::string::npos)
        << with_mdadm;
    EXPECT_NE(with_mdadm.find("\nmd0: level=6 disks=2 failed=0\n"), std::string::npos) << with_mdadm;
    EXPECT_NE(with_mdadm.find("\nmd2: level=6 disks=2 failed=0\n"), std::string::npos) << with_mdadm;

    const std::string with_library = section(r.out, "the control library's re-add");
    EXPECT_NE(with_library.find("\nFail /dev/md0 /dev/sda1\nreadd md0 slot 2 (8:1) -> 0 -\n"), std::string::npos)
        << with_library;
    EXPECT_NE(with_library.find("\nFail /dev/md2 /dev/sdf1\nreadd md2 slot 0 (8:81) -> -1 EINVAL\n"),
              std::string::npos)
        << with_library;
    EXPECT_NE(with_library.find("\nmd2: level=6 disks=1 failed=0\n"), std::string::npos) << with_library;

    const auto end = r.out.find("--- /proc/mdstat at the end");
    ASSERT_NE(end, std::string::npos) << r.out;
    const std::string mdstat = r.out.substr(end);
    EXPECT_EQ(slots(mdstat, 0), "[2/2] [UU]") << mdstat;
    EXPECT_EQ(slots(mdstat, 1), "[3/3] [UUU]") << mdstat;
    EXPECT_EQ(slots(mdstat, 2), "[2/1] [_U]") << mdstat;
}

}  // namespace
