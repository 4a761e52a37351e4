// SPDX-License-Identifier: GPL-2.0-or-later
// mdsim run's namespace: every route to /dev, /run and /sys that ordinary
// programs take, reached by the preload or not, ends on the machine; an
// unprivileged user drives a machine of its own with the command alone; where
// no namespace can be made, one line says so (or the run is refused). The
// host's trees are throw-away ones of a private mount namespace of the test.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_support.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* unshare = "/usr/bin/unshare";
constexpr const char* setpriv = "/usr/bin/setpriv";
constexpr const char* mdadm = "/usr/sbin/mdadm";
const std::vector<std::string>& nobody = nobody_prefix;

constexpr char two_paths[] =
    "personalities multipath\n"
    "node /dev/md0 9 0\n"
    "node /dev/sda1 8 1\n"
    "node /dev/sdb1 8 17\n"
    "array md0 multipath metadata=0.90 blocks=4096\n"
    "member sda1\n"
    "member sdb1\n";

bool runs(std::vector<std::string> argv) { return run_program(argv).exit_status == 0; }

// Programs nobody here wrote leak what they leak; a sanitizer build's
// runtime, preloaded into them, must not say so.
program_options others_programs() {
    program_options o;
    o.env = {"ASAN_OPTIONS=detect_leaks=0"};
    return o;
}

// The machine made nobody's, so that nobody's mdsim run is its root.
void give_to_nobody(const sim_machine& m) {
    ASSERT_TRUE(runs({"chown", "-R", "65534:65534", m.root()}));
    ASSERT_TRUE(runs({"chmod", "a+rx", fs::path(m.root()).parent_path()}));
}

// mdsim run of command on the machine, run as nobody.
program_result run_as_nobody(const sim_machine& m, const std::vector<std::string>& command,
                             const program_options& options = {}) {
    std::vector<std::string> argv = nobody;
    for (const std::string& word : m.run_argv(command)) argv.push_back(word);
    return run_program(argv, options);
}

// The routes the preload never saw, or saw without redirecting: an archive
// unpacked at /, python's calls through /proc/self, a link that climbs out of
// /dev, relative names from /sys and /run, mkdir -p, blkid's cache, a static
// program started from a shell. The script runs on the machine inside a
// private mount namespace whose /dev, /run and /sys are empty tmpfs (but for
// /dev/null): what lands there is what reached "the host".
TEST(machine_namespace, every_route_ends_on_the_machine) {
    if (access(unshare, X_OK) != 0 || !runs({unshare, "-rm", "true"}))
        GTEST_SKIP() << "no private user and mount namespaces (unshare -rm) here";
    for (const char* tool : {"/usr/bin/tar", "/usr/bin/python3", "/usr/sbin/blkid", "/usr/bin/busybox"})
        if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (tools/install-deps)";
    sim_machine m;
    m.create(two_paths);
    temp_dir dir;
    fs::create_directories(dir / "archive/dev");
    fs::create_directories(dir / "archive/run");
    write_file(dir / "archive/dev/tarred", "t\n");
    write_file(dir / "archive/run/tarred", "t\n");
    ASSERT_TRUE(runs({"tar", "-C", dir / "archive", "-cf", dir / "a.tar", "dev", "run"}));
    const std::string in_machine =
        "set -e\n"
        "tar -C / -xf \"$1\"\n"
        "/usr/bin/python3 - <<'EOF'\n"
        "import os\n"
        "open('/proc/self/root/dev/py-root', 'w').close()\n"
        "os.chdir('/dev')\n"
        "open('/proc/self/cwd/../run/py-cwd', 'w').close()\n"
        "fd = os.open('/', os.O_RDONLY)\n"
        "os.close(os.open('dev/py-at', os.O_CREAT | os.O_WRONLY, dir_fd=fd))\n"
        "open('/proc/self/fd/%d/run/py-fd' % fd, 'w').close()\n"
        "open('/proc/%d/root/run/py-pid' % os.getpid(), 'w').close()\n"
        "EOF\n"
        "ln -s ../../../../../../.. /dev/up && : > /dev/up/run/climbed\n"
        "cd /sys && ls block > /dev/null && cd /run && : > relative\n"
        "mkdir -p /run/mdadm/made\n"
        "blkid > /dev/null || true\n"
        "busybox sh -c ': > /dev/static; : > /run/static; busybox cat /proc/partitions' | grep -c sda1\n";
    const std::string script =
        "mkdir \"$1/real-dev\" && mount -n --rbind /dev \"$1/real-dev\" && mount -n -t tmpfs none /dev &&\n"
        "touch /dev/null && mount -n --bind \"$1/real-dev/null\" /dev/null && umount -n -l \"$1/real-dev\" &&\n"
        "mount -n -t tmpfs none /run && mount -n -t tmpfs none /sys || exit 99\n"
        "\"$2\" run \"$3\" -- sh -c \"$4\" sh \"$1/a.tar\" || exit $?\n"
        "ls -A /dev /run /sys | sed s/^/host=/\n";
    const auto r = run_program({unshare, "-rm", "sh", "-c", script, "sh", dir.path(), MDSIM_CLI, m.root(), in_machine},
                               others_programs());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "1\nhost=/dev:\nhost=null\nhost=\nhost=/run:\nhost=\nhost=/sys:\n") << r.err;
    for (const char* made : {"/dev/tarred", "/run/tarred", "/dev/py-root", "/run/py-cwd", "/dev/py-at", "/run/py-fd",
                             "/run/py-pid", "/run/climbed", "/run/relative", "/run/mdadm/made", "/dev/static",
                             "/run/static"})
        EXPECT_TRUE(fs::exists(m.real(made))) << made;
    EXPECT_TRUE(fs::exists(m.real("/run/blkid")) || !fs::exists(m.real("/run"))) << "blkid's cache";
    // A static program started from inside is told apart.
    EXPECT_NE(r.err.find("mdsim-preload: /usr/bin/busybox is statically linked: it runs on the machine's files without its "
                         "md driver\n"),
              std::string::npos)
        << r.err;
}

// A Go program makes its own system calls: the preload never sees it, and
// the kernel alone keeps it on the machine's /proc/partitions, /sys and /dev.
TEST(machine_namespace, a_go_program_reads_and_writes_the_machine) {
    if (access("/usr/bin/go", X_OK) != 0) GTEST_SKIP() << "go (golang-go) is not installed (tools/install-deps)";
    if (access(unshare, X_OK) != 0 || !runs({unshare, "-rm", "true"}))
        GTEST_SKIP() << "no private user and mount namespaces (unshare -rm) here";
    temp_dir dir;
    write_file(dir / "main.go",
               "package main\n"
               "import (\"fmt\"; \"os\"; \"strings\")\n"
               "func main() {\n"
               "\tp, err := os.ReadFile(\"/proc/partitions\")\n"
               "\tif err != nil { panic(err) }\n"
               "\tfmt.Println(strings.Count(string(p), \"sd\"))\n"
               "\tl, err := os.ReadFile(\"/sys/block/md0/md/level\")\n"
               "\tif err != nil { panic(err) }\n"
               "\tfmt.Print(string(l))\n"
               "\tfor _, f := range []string{\"/dev/go-made\", \"/run/go-made\"} {\n"
               "\t\tif err := os.WriteFile(f, nil, 0644); err != nil { panic(err) }\n"
               "\t}\n"
               "}\n");
    program_options build;
    build.env = {"GOCACHE=" + dir / "cache", "GOPATH=" + dir / "path", "CGO_ENABLED=0", "GO111MODULE=off"};
    build.working_dir = dir.path();
    build.hang_limit = std::chrono::minutes(5);
    const auto built = run_program({"/usr/bin/go", "build", "-o", dir / "reader", dir / "main.go"}, build);
    ASSERT_EQ(built.exit_status, 0) << built.err;
    sim_machine m;
    m.create(two_paths);
    const std::string script =
        "mount -n -t tmpfs none /run && mount -n -t tmpfs none /sys || exit 99\n"
        "\"$1\" run \"$2\" -- \"$3\" || exit $?\n"
        "ls -A /run /sys | sed s/^/host=/\n";
    const auto r = run_program({unshare, "-rm", "sh", "-c", script, "sh", MDSIM_CLI, m.root(), dir / "reader"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "2\nmultipath\nhost=/run:\nhost=\nhost=/sys:\n");
    EXPECT_EQ(r.err, "mdsim: " + dir / "reader" +
                         ": statically linked, and the preload cannot reach it: it runs on the machine's files "
                         "without its md driver\n");
    EXPECT_TRUE(fs::exists(m.real("/dev/go-made")));
    EXPECT_TRUE(fs::exists(m.real("/run/go-made")));
}

// The documented command alone: an unprivileged user fails, removes and adds
// a path of its own machine with mdadm, mdadm's monitor sees the array
// degraded, and a mirror's member is re-added; the program is the machine's
// superuser.
TEST(machine_namespace, an_unprivileged_user_drives_its_own_machine_with_mdadm) {
    if (const std::string why = no_user_namespace_for_nobody(); !why.empty()) GTEST_SKIP() << why;
    if (access(mdadm, X_OK) != 0) GTEST_SKIP() << mdadm << " is not installed (tools/install-deps)";
    sim_machine m;
    m.create(two_paths);
    give_to_nobody(m);
    const auto as_nobody = [&](const std::vector<std::string>& command) {
        return run_as_nobody(m, command, others_programs());
    };
    auto r = as_nobody({"id", "-u"});
    EXPECT_EQ(r.out, "0\n") << r.err;
    EXPECT_EQ(r.err, "");
    r = as_nobody({mdadm, "/dev/md0", "--fail", "/dev/sda1"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "mdadm: set /dev/sda1 faulty in /dev/md0\n");
    r = as_nobody({mdadm, "--monitor", "--oneshot", "--program=/bin/echo", "/dev/md0"});
    EXPECT_EQ(r.out, "DegradedArray /dev/md0\n") << r.err;
    r = as_nobody({mdadm, "/dev/md0", "--remove", "/dev/sda1"});
    EXPECT_EQ(r.err, "mdadm: hot removed /dev/sda1 from /dev/md0\n");
    r = as_nobody({mdadm, "/dev/md0", "--add", "/dev/sda1"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(m.mdstat().find("[2/2] [UU]"), std::string::npos) << m.mdstat();

    // A mirror with a bitmap takes its member back by --re-add.
    sim_machine mirror;
    mirror.create("node /dev/md1 9 1\nnode /dev/sdc1 8 33\nnode /dev/sdd1 8 49\n"
                  "array md1 raid1 blocks=64512 bitmap\nmember sdc1\nmember sdd1\n");
    give_to_nobody(mirror);
    r = run_as_nobody(mirror,
                      {"sh", "-c", "mdadm /dev/md1 --fail /dev/sdc1 --remove /dev/sdc1 && mdadm /dev/md1 --re-add /dev/sdc1"},
                      others_programs());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "mdadm: set /dev/sdc1 faulty in /dev/md1\nmdadm: hot removed /dev/sdc1 from /dev/md1\n"
                     "mdadm: re-added /dev/sdc1\n");
    EXPECT_NE(mirror.mdstat().find("[2/2] [UU]"), std::string::npos) << mirror.mdstat();
}

// zelmo-simfail of an unprivileged user fails a path of its own machine (its
// first after five seconds).
TEST(machine_namespace, an_unprivileged_user_runs_the_failure_simulator) {
    if (const std::string why = no_user_namespace_for_nobody(); !why.empty()) GTEST_SKIP() << why;
    sim_machine m;
    m.create(std::string(two_paths) + "dir /var/run/zelmo\nnode /var/run/zelmo/md0 9 0\n");
    give_to_nobody(m);
    run_as_nobody(m, {"timeout", "-s", "INT", "7", ZELMO_SIMFAIL});
    EXPECT_NE(m.mdstat().find("(F)"), std::string::npos) << m.mdstat();
}

// Where no namespace can be made (a user without CAP_SYS_ADMIN inside a
// chroot may make no user namespace), one line says so and the program runs
// on the preload alone, where the machine's maker drives it; asked to (option
// or environment), mdsim refuses.
TEST(machine_namespace, without_namespaces_the_preload_alone_with_one_line_or_a_refusal) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a chroot";
    if (access(setpriv, X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    if (!runs({unshare, "-m", "true"})) GTEST_SKIP() << "no private mount namespace here";
    sim_machine m;
    m.create(two_paths);
    ASSERT_TRUE(runs({"chmod", "-R", "a+rX", m.root()}));
    ASSERT_TRUE(runs({"chmod", "a+rx", fs::path(m.root()).parent_path()}));
    temp_dir dir;
    fs::create_directory(dir / "root");
    const std::string line =
        "mdsim: no namespace for the machine (unshare: Operation not permitted): running on the preload alone; a "
        "program it does not reach, and a path it does not send to the machine, reach the host's /dev, /sys and "
        "/run\n";
    const std::string refusal = "mdsim: cannot run cat: no namespace for the machine (unshare: Operation not permitted)\n";
    struct row {
        std::string env;
        std::vector<std::string> options;
        int exit_status;
        std::string err;
    };
    for (const row& r : std::vector<row>{{"MDSIM_REQUIRE_NAMESPACES=0", {}, 0, line},
                                         {"MDSIM_REQUIRE_NAMESPACES=0", {"--require-namespaces"}, 126, refusal},
                                         {"MDSIM_REQUIRE_NAMESPACES=1", {}, 126, refusal},
                                         {"MDSIM_REQUIRE_NAMESPACES=1", {"--preload-only"}, 0, ""}}) {
        std::string options;
        for (const std::string& o : r.options) options += o + " ";
        const std::string script = "mount --rbind / \"$1\" && exec chroot \"$1\" env \"$2\" " + std::string(setpriv) +
                                   " --reuid=65534 --regid=65534 --clear-groups \"$3\" run " + options +
                                   "\"$4\" -- cat /proc/partitions";
        const auto result =
            run_program({unshare, "-m", "sh", "-c", script, "sh", dir / "root", r.env, MDSIM_CLI, m.root()});
        EXPECT_EQ(result.exit_status, r.exit_status) << r.env << " " << options;
        EXPECT_EQ(result.err, r.err) << r.env << " " << options;
        EXPECT_EQ(result.out.find("sda1") != std::string::npos, r.exit_status == 0) << result.out;
    }
    // On the preload alone the user who made a machine drives it.
    ASSERT_TRUE(runs({"chown", "-R", "65534:65534", m.root()}));
    const std::string script = "mount --rbind / \"$1\" && exec chroot \"$1\" " + std::string(setpriv) +
                               " --reuid=65534 --regid=65534 --clear-groups \"$2\" run \"$3\" -- \"$4\" ioctl "
                               "/dev/md0 0x929 2065";
    const auto faulty = run_program({unshare, "-m", "sh", "-c", script, "sh", dir / "root", MDSIM_CLI, m.root(), MDSIM_PROBE});
    EXPECT_EQ(faulty.out, "ok\n");
    EXPECT_EQ(faulty.err, line);
    EXPECT_NE(m.mdstat().find("sdb1[2](F)"), std::string::npos) << m.mdstat();
}

// A program on the machine may start another on it (a test harness run on
// it): the inner namespace is made from the outer one's view.
TEST(machine_namespace, mdsim_run_inside_a_machine_runs_on_it_again) {
    sim_machine m;
    m.create(two_paths);
    const auto r = m.run({MDSIM_CLI, "run", m.root(), "--", "sh", "-c",
                          "cat /sys/block/md0/md/level; test -c /dev/null && test -b /dev/sda1 && echo nodes"});
    EXPECT_EQ(r.out, "multipath\nnodes\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
}

// mdsim record run on a machine reads its /proc/mdstat, /sys and /dev, so it
// records that machine: one made from the recording shows the same status.
TEST(machine_namespace, mdsim_record_on_a_machine_records_it) {
    sim_machine m;
    m.create(read_file(std::string(MDSIM_SCENARIOS_DIR) + "/multipath-two-arrays.scn"));
    const auto recorded = m.run({MDSIM_CLI, "record"});
    ASSERT_EQ(recorded.exit_status, 0) << recorded.err;
    sim_machine again;
    again.create(recorded.out);
    EXPECT_EQ(again.mdstat(), m.mdstat());
}

// A machine below a tree its namespace replaces cannot have one.
TEST(machine_namespace, a_machine_below_a_replaced_tree_runs_on_the_preload_alone) {
    if (geteuid() != 0 || !runs({unshare, "-m", "true"})) GTEST_SKIP() << "needs root and a private mount namespace";
    sim_machine m;
    m.create(two_paths);
    // A throw-away /run of the test's own namespace holds the machine.
    const std::string script = "mount -t tmpfs none /run && cp -a \"$2\" /run/m && exec \"$1\" run /run/m -- true";
    const auto r = run_program({unshare, "-m", "sh", "-c", script, "sh", MDSIM_CLI, m.root()});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err,
              "mdsim: no namespace for the machine (/run/m lies below /run, which the machine's own replaces): "
              "running on the preload alone; a program it does not reach, and a path it does not send to the "
              "machine, reach the host's /dev, /sys and /run\n");
}

}  // namespace
