// SPDX-License-Identifier: GPL-2.0-or-later
// Who may change the simulated driver, by its attribute files as by its
// control requests: as on the kernel, the machine's root (root, or the user
// whose machine it is, root of the machine's user namespace) and no other
// user. And the preloads users put beside
// ours (fakeroot's, faketime's), run as they are installed.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_support.h"

namespace {

constexpr const char* setpriv = "/usr/bin/setpriv";
constexpr const char* mdadm = "/usr/sbin/mdadm";
constexpr const char* fakeroot = "/usr/bin/fakeroot";
constexpr const char* faketime = "/usr/bin/faketime";
const std::string member_state = "/sys/block/md40/md/dev-loop0/state";
const std::string array_state = "/sys/block/md40/md/array_state";

class privilege : public ::testing::Test {
protected:
    void SetUp() override {
        machine.create(read_file(std::string(MDSIM_SCENARIOS_DIR) + "/fixtures/11a_mp090_before_ioctls.scn") +
                       "dir /var/run/zelmo\nnode /var/run/zelmo/md40 9 40\n");
        // Rendered by its owner, then readable to every user.
        ASSERT_EQ(probe({"cat", array_state}).out, "clean\n");
        ASSERT_EQ(run_program({"chmod", "-R", "a+rX", machine.root()}).exit_status, 0);
    }
    program_result probe(const std::vector<std::string>& args) { return ::probe(machine, args); }
    // The probe on the machine, run by prefix (setpriv) first, on the
    // machine (mdsim run of root) or before mdsim run (outside).
    program_result probe_as(std::vector<std::string> prefix, const std::vector<std::string>& args) {
        std::vector<std::string> command = prefix;
        command.push_back(MDSIM_PROBE);
        command.insert(command.end(), args.begin(), args.end());
        return run_program(machine.run_argv(command));
    }
    program_result probe_outside(std::vector<std::string> prefix, const std::vector<std::string>& args,
                                 const std::vector<std::string>& options = {}) {
        std::vector<std::string> command{MDSIM_PROBE};
        command.insert(command.end(), args.begin(), args.end());
        auto in_machine = machine.run_argv(command);
        in_machine.insert(in_machine.begin() + 2, options.begin(), options.end());
        prefix.insert(prefix.end(), in_machine.begin(), in_machine.end());
        return run_program(prefix);
    }
    std::string capture(const std::string& name) {
        return read_file(std::string(ZELMO_FIXTURES_DIR) + "/real-kernel/" + name + ".mdstat");
    }

    sim_machine machine;
    // nobody, as a root process makes itself with setresuid.
    const std::vector<std::string>& nobody = nobody_prefix;
};

bool runs(const std::vector<std::string>& argv) { return run_program(argv).exit_status == 0; }

// fakeroot and faketime put their library before what LD_PRELOAD held, and a
// sanitizer build's runtime refuses to start behind it.
constexpr bool sanitizer_build = sizeof(ZELMO_SANITIZER_PRELOAD) > 1;

// A user other than root opens md's attributes (root's, mode 0644) for reading
// only: writing is EACCES at open (generic_permission), and the machine stays.
TEST_F(privilege, another_user_may_read_the_attributes_but_not_open_them_for_writing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
    if (access(setpriv, X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    for (const std::string& path : {member_state, array_state}) {
        EXPECT_EQ(probe_as(nobody, {"write-text", path, "wronly", "faulty"}).out, "err EACCES\n") << path;
        EXPECT_EQ(probe_as(nobody, {"write-text", path, "rdwr", "faulty"}).out, "err EACCES\n") << path;
    }
    // Nor on the preload alone, where a machine is its maker's: root's here.
    EXPECT_EQ(probe_outside(nobody, {"write-text", member_state, "wronly", "faulty"}, {"--preload-only"}).out,
              "err EACCES\n");
    EXPECT_EQ(probe_outside(nobody, {"ioctl", "/var/run/zelmo/md40", "0x929", "1792"}, {"--preload-only"}).out,
              "err EACCES\n");
    EXPECT_EQ(probe_as(nobody, {"cat", member_state}).out, "in_sync\n");
    EXPECT_EQ(probe_as(nobody, {"cat", array_state}).out, "clean\n");
    EXPECT_EQ(machine.mdstat(), capture("11a_mp090_before_ioctls"));

    // Root writes.
    EXPECT_EQ(probe({"write-text", member_state, "wronly", "faulty"}).out, "ok wrote=6\n");
    EXPECT_EQ(probe({"cat", member_state}).out, "faulty\n");
}

// Root without CAP_SYS_ADMIN opens them (its own files), and md refuses the
// write itself (md_attr_store, rdev_attr_store: EACCES), as it refuses that
// process's control requests.
TEST_F(privilege, root_without_cap_sys_admin_opens_an_attribute_and_its_write_is_refused) {
    if (access(setpriv, X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    const std::vector<std::string> without{setpriv, "--bounding-set=-sys_admin", "--inh-caps=-sys_admin"};
    if (geteuid() != 0 || !runs({setpriv, "--bounding-set=-sys_admin", "--inh-caps=-sys_admin", "true"}))
        GTEST_SKIP() << "needs root that setpriv can take CAP_SYS_ADMIN from";
    EXPECT_EQ(probe_as(without, {"write-text", member_state, "wronly", "faulty"}).out, "err write EACCES\n");
    EXPECT_EQ(probe_as(without, {"write-text", array_state, "rdwr", "readonly"}).out, "err write EACCES\n");
    EXPECT_EQ(probe_as(without, {"ioctl", "/var/run/zelmo/md40", "0x929", "1792"}).out, "err EACCES\n");
    EXPECT_EQ(machine.mdstat(), capture("11a_mp090_before_ioctls"));
}

// A user's own machine: mdsim run makes the user root of a user namespace
// of the machine's, which may change it; on the preload alone the user is its
// owner, and may too.
TEST_F(privilege, an_unprivileged_user_is_root_of_its_own_machine) {
    if (const std::string why = no_user_namespace_for_nobody(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(run_program({"chown", "-R", "65534:65534", machine.root()}).exit_status, 0);
    EXPECT_EQ(probe_outside(nobody, {"write-text", member_state, "wronly", "faulty"}, {"--preload-only"}).out,
              "ok wrote=6\n");
    EXPECT_EQ(probe_outside(nobody, {"cat", member_state}).out, "faulty\n");
    EXPECT_EQ(probe_outside(nobody, {"ioctl", "/var/run/zelmo/md40", "0x922", "1792"}).out, "ok\n");
    EXPECT_EQ(probe_outside(nobody, {"ioctl", "/var/run/zelmo/md40", "0x928", "1792"}, {"--preload-only"}).out, "ok\n");
    EXPECT_EQ(probe_outside(nobody, {"write-text", member_state, "wronly", "faulty"}).out, "ok wrote=6\n");
}

// mdadm asks for root itself before it reaches the driver.
TEST_F(privilege, mdadm_fail_as_another_user_must_be_super_user) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
    if (access(setpriv, X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    if (access(mdadm, X_OK) != 0) GTEST_SKIP() << mdadm << " is not installed (tools/install-deps)";
    std::vector<std::string> command = nobody;
    command.insert(command.end(), {mdadm, "/var/run/zelmo/md40", "--fail", "/dev/loop0"});
    const auto r = run_program(machine.run_argv(command));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mdadm: must be super-user to perform this action\n");
    EXPECT_EQ(machine.mdstat(), capture("11a_mp090_before_ioctls"));
}

// fakeroot's library defines stat by calling __xstat and the rest (and mknod
// by __xmknod), which ours defines too: both in LD_PRELOAD, each call ends
// in libc once.
TEST_F(privilege, fakeroot_runs_programs_on_the_machine) {
    if (access(fakeroot, X_OK) != 0) GTEST_SKIP() << fakeroot << " is not installed (tools/install-deps)";
    if (sanitizer_build) GTEST_SKIP() << "a sanitizer build's mdsim does not start behind fakeroot's library";
    const auto with_fakeroot = [&](const std::vector<std::string>& command) {
        std::vector<std::string> argv{fakeroot};
        const auto in_machine = machine.run_argv(command);
        argv.insert(argv.end(), in_machine.begin(), in_machine.end());
        return run_program(argv);
    };
    const auto status = with_fakeroot({"cat", "/proc/mdstat"});
    EXPECT_EQ(status.signal, 0);
    EXPECT_EQ(status.out, capture("11a_mp090_before_ioctls"));
    EXPECT_EQ(with_fakeroot({"stat", "-c", "%F %t:%T %U", "/dev/loop1"}).out, "block special file 7:1 root\n");
    EXPECT_EQ(with_fakeroot({MDSIM_PROBE, "__xstat", "/dev/loop0"}).out, "ok b 7:0 0664 size=0\n");
    EXPECT_EQ(with_fakeroot({MDSIM_PROBE, "mknod", "/dev/loop2", "7", "2"}).out, "ok\n");
    EXPECT_EQ(with_fakeroot({MDSIM_PROBE, "__xmknod", "/dev/loop3", "7", "3"}).out, "ok\n");
    EXPECT_EQ(machine.node("/dev/loop2"), "b 7 2");
    EXPECT_EQ(machine.node("/dev/loop3"), "b 7 3");
    // fakeroot's root is no root of the kernel's.
    EXPECT_EQ(with_fakeroot({MDSIM_PROBE, "write-text", member_state, "wronly", "faulty"}).out,
              geteuid() == 0 ? "ok wrote=6\n" : "err EACCES\n");
}

// faketime's library beside ours: the program sees its clock and the machine.
TEST_F(privilege, faketime_runs_programs_on_the_machine) {
    if (access(faketime, X_OK) != 0) GTEST_SKIP() << faketime << " is not installed (faketime, tools/install-deps)";
    if (sanitizer_build) GTEST_SKIP() << "a sanitizer build's mdsim does not start behind faketime's library";
    std::vector<std::string> argv{faketime, "2020-01-01 00:00:00"};
    const auto in_machine = machine.run_argv({"sh", "-c", "date -u +%Y; cat /proc/mdstat"});
    argv.insert(argv.end(), in_machine.begin(), in_machine.end());
    program_options utc;
    utc.env = {"TZ=UTC"};
    EXPECT_EQ(run_program(argv, utc).out, "2020\n" + capture("11a_mp090_before_ioctls"));
}

}  // namespace
