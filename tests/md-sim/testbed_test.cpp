// SPDX-License-Identifier: GPL-2.0-or-later
// The test bed as a program links it: the shared library, its C++ and C
// interfaces, machines made, driven, run in and removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "run_program.h"
#include "zelmo-mdsim/mdsim.h"
#include "zelmo-mdsim/testbed.h"

namespace {

namespace bed = zelmo::mdsim;

// Two multipath arrays of two paths each, nodes and all.
bed::scenario two_multipaths() {
    // The two arrays differ on purpose in what they state: md0 names its metadata and md1 leaves
    // it out. Later tests rely on the numbers that follow from the names, such as 8:49 for sdd1.
    bed::scenario s;
    s.array("md0", "multipath", {"sda1", "sdb1"}, "metadata=0.90 blocks=16320");
    s.array("md1", "multipath", {"sdc1", "sdd1"}, "blocks=15360");
    return s;
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling link counts as existing. Any error, not just a
    // missing file, counts as absent.
    return lstat(path.c_str(), &st) == 0;
}

TEST(testbed, a_scenario_built_in_code_is_the_text_of_its_lines) {
    // The device numbers come from the names: each sd disk has 16 minors, so sdb1 is 16 + 1 = 17
    // and sdd1 is 3 * 16 + 1 = 49.
    EXPECT_EQ(two_multipaths().text(),
              "node /dev/md0 9 0\nnode /dev/sda1 8 1\nnode /dev/sdb1 8 17\n"
              "array md0 multipath metadata=0.90 blocks=16320\nmember sda1\nmember sdb1\n"
              "node /dev/md1 9 1\nnode /dev/sdc1 8 33\nnode /dev/sdd1 8 49\n"
              "array md1 multipath blocks=15360\nmember sdc1\nmember sdd1\n");
    bed::scenario s;
    // The nodes setting holds for the arrays added after it, so md3 has no node lines and md4 has.
    // The sixteen disks sda to sdp fill major 8; sdq lies past them and gets a member line but no
    // node, while vdb takes its node's numbers from dev=.
    s.nodes(false).array("md3", "raid1", {"loop2", "xvda1 dev=202:1"}).nodes(true).array("md4", "linear",
                                                                                          {"sdq", "vdb dev=254:16"});
    EXPECT_EQ(s.text(), "array md3 raid1\nmember loop2\nmember xvda1 dev=202:1\n"
                        "node /dev/md4 9 4\nnode /dev/vdb 254 16\narray md4 linear\nmember sdq\nmember vdb dev=254:16\n");
}

TEST(testbed, a_machine_of_its_own_directory_goes_with_its_object_unless_kept) {
    std::string root;
    {
        bed::machine m;
        ASSERT_TRUE(m.make(two_multipaths().text())) << "made";
        root = m.root();
        ASSERT_TRUE(exists(root + "/mdsim/state"));
        // The move hands the directory over and leaves the first object without a root. At the end
        // of the block only the new owner has a machine to remove.
        bed::machine moved = std::move(m);
        EXPECT_EQ(m.root(), "");
        EXPECT_EQ(moved.root(), root);
    }
    EXPECT_FALSE(exists(root));
    {
        bed::machine m;
        ASSERT_TRUE(m.make(two_multipaths().text()));
        root = m.root();
        // The destructor now leaves the directory in place, which lets a second object open it
        // below. That one removes it with an explicit destroy.
        m.keep();
    }
    ASSERT_TRUE(exists(root + "/mdsim/state"));
    bed::machine again;
    ASSERT_TRUE(again.open(root));
    std::string text;
    ASSERT_TRUE(again.mdstat(text));
    EXPECT_NE(text.find("md1 : active multipath sdd1[1] sdc1[0]"), std::string::npos) << text;
    ASSERT_TRUE(again.destroy());
    EXPECT_FALSE(exists(root));
}

TEST(testbed, a_machine_is_failed_restored_and_read_as_mdsim_does_it) {
    bed::machine m;
    ASSERT_TRUE(m.make(two_multipaths().text()));
    ASSERT_TRUE(m.fail("md0", "sda1"));
    std::string text;
    ASSERT_TRUE(m.mdstat(text));
    // Two paths are wanted and one works, hence [2/1], and the underscore marks slot 0 as down.
    // The failed sda1 has moved from number 0 to 2.
    EXPECT_NE(text.find("md0 : active multipath sdb1[1] sda1[2](F)\n      16320 blocks [2/1] [_U]"),
              std::string::npos)
        << text;
    ASSERT_TRUE(m.state(text));
    EXPECT_NE(text.find("member sda1 dev=8:1 desc=2 faulty"), std::string::npos) << text;
    // The array and the member may be given in other forms: "0" stands for md0 and /dev/sda1 for
    // sda1.
    ASSERT_TRUE(m.restore("0", "/dev/sda1"));
    ASSERT_TRUE(m.mdstat(text));
    EXPECT_NE(text.find("16320 blocks [2/2] [UU]"), std::string::npos) << text;

    struct refusal {
        bed::result r;
        bed::status code;
        std::string message;
    };
    // The calls run in the order of the rows while the table is built, so all of them have been
    // made before the first result is checked.
    const refusal refusals[] = {
        {m.fail("md9", "sda1"), bed::status::failed, "md9: no such array"},
        {m.fail("mdx", "sda1"), bed::status::bad_argument, "bad array name: mdx"},
        {m.remove("md1", "sda1"), bed::status::failed, "md1: sda1 is no member"},
        {m.finish("md1"), bed::status::failed, "md1: no recovery under way"},
        {m.inject({"request", "NO_SUCH", "EIO"}), bed::status::bad_argument, "unknown request 'NO_SUCH'"},
        {m.inject({"read", "sdz9", "empty", "1"}), bed::status::failed, "sdz9: no block node of the machine"},
    };
    for (const refusal& r : refusals) {
        EXPECT_EQ(r.r.code, r.code) << r.message;
        EXPECT_EQ(r.r.message, r.message);
    }
    // This first failure is accepted and leaves sdd1 as the only path of md1, which is why the
    // next one is refused.
    ASSERT_TRUE(m.fail("md1", "sdc1"));
    const bed::result last = m.fail("md1", "sdd1");
    EXPECT_EQ(last.message, "md1: sdd1: the array cannot take this failure: its last path is never failed");
}

TEST(testbed, behaviours_and_the_clock_say_what_they_did) {
    bed::machine m;
    ASSERT_TRUE(m.make(two_multipaths().text()));
    bed::result r = m.behave("sda1", {"flapping", "30s"});
    ASSERT_TRUE(r) << r.message;
    EXPECT_EQ(r.message, "sda1: flapping: it fails 30s after each time it joins an array\nmd0: sda1 fails in 30s");
    // The state file's first line says when the failure falls due, in the
    // wall clock's time: a look reads that line, not the whole state.
    const auto first_line = [&] {
        // The file is read anew at each call, so the line shows the state after the latest
        // command.
        const std::string text = read_file(m.root() + "/mdsim/state");
        return text.substr(0, text.find('\n'));
    };
    EXPECT_TRUE(std::regex_match(first_line(), std::regex("# save [0-9]+ due [0-9]{13}"))) << first_line();
    // At 29s the period of 30s has not run out and only the clock is reported. The next 2s add up
    // to 31s, which passes the limit and fails sda1.
    r = m.advance("29s");
    EXPECT_EQ(r.message, "clock: 29s ahead of the wall clock");
    r = m.advance("2s");
    EXPECT_EQ(r.message, "clock: 31s ahead of the wall clock\nmd0: sda1 marked faulty (flapping)");
    // Joining the array starts the period again, so the member that was just restored is announced
    // to fail in another 30s.
    r = m.restore("md0", "sda1");
    EXPECT_EQ(r.message, "md0: sda1 fails again in 30s (flapping)");
    ASSERT_TRUE(m.behave("sda1", {"normal"}));
    // Nothing is due any more once the behaviour is taken back, so the line ends after the save
    // number.
    EXPECT_TRUE(std::regex_match(first_line(), std::regex("# save [0-9]+"))) << first_line();
    ASSERT_TRUE(m.behave("sda1", {"flapping", "30s"}));
    // A dead member is failed at once, without the clock being moved, and the restore below is
    // refused for as long as the behaviour stands.
    r = m.behave("/dev/sdd1", {"dead"});
    EXPECT_EQ(r.message, "/dev/sdd1: dead: its reads and writes fail, and it fails again as soon as it is added back\n"
                         "md1: sdd1 marked faulty");
    r = m.restore("md1", "sdd1");
    EXPECT_EQ(r.code, bed::status::failed);
    EXPECT_EQ(r.message, "md1: sdd1 is dead: no add of it is taken (mdsim behave ROOT sdd1 normal first)");
    std::string text;
    ASSERT_TRUE(m.state(text));
    EXPECT_NE(text.find("behave 8:49 dead\nclock ahead 31s\n"), std::string::npos) << text;
    const struct {
        bed::result r;
        bed::status code;
        std::string message;
    } refusals[] = {
        {m.advance("1w"), bed::status::bad_argument, "bad DURATION: 1w (250ms, 90s, 5m, 2h or 1d)"},
        {m.advance("3650d"), bed::status::failed, "the clock cannot run more than 3650d ahead"},
        {m.behave("sdz9", {"dead"}), bed::status::failed, "sdz9: no block node of the machine"},
        {m.behave("sda1", {"sulking"}), bed::status::bad_argument,
         "expected dead|flapping PERIOD|slow DELAY|fail-after COUNT|normal"},
    };
    for (const auto& c : refusals) {
        EXPECT_EQ(c.r.code, c.code) << c.message;
        EXPECT_EQ(c.r.message, c.message);
    }
    // Each of them is in the timeline, the failure the clock made with its command.
    ASSERT_TRUE(m.log(text));
    EXPECT_NE(text.find(" command - advance 2s 0 | md0 [UU]->[_U] sda1:active->faulty\n"), std::string::npos) << text;

    // A failure due in the wall clock's time is made by the next look of
    // any kind, and the timeline names the behaviour that made it.
    ASSERT_TRUE(m.behave("sdb1", {"flapping", "1ms"}));
    // The failure is made by the look itself, so the condition has to call mdstat each time and
    // not examine a text read earlier. The period is 1ms; the ten seconds are only the limit for a
    // slow host.
    ASSERT_TRUE(wait_until([&] { return m.mdstat(text) && text.find("sdb1[2](F)") != std::string::npos; },
                           std::chrono::seconds(10)))
        << text;
    ASSERT_TRUE(m.log(text));
    EXPECT_NE(text.find(" fault md0 flapping sdb1 0 | md0 [UU]->[U_] sdb1:active->faulty\n"), std::string::npos)
        << text;
}

TEST(testbed, what_cannot_be_made_or_opened_says_why) {
    bed::machine m;
    // The third argument is the name used in messages, and the 2 after it is the line of the
    // member without a number.
    bed::result r = m.make("array md0 multipath\nmember sda1\n", "", "two-paths.scn");
    EXPECT_EQ(r.code, bed::status::bad_scenario);
    EXPECT_EQ(r.message, "two-paths.scn:2: member sda1: no device number (give dev=MAJOR:MINOR or a node /dev/sda1)");
    // A make that fails leaves the object without a machine, so the same object can be used again
    // further down.
    EXPECT_EQ(m.root(), "");
    temp_dir dir;
    r = m.open(dir.path());
    // A directory that exists but holds no machine gets a message of its own, different from that
    // for a missing path.
    EXPECT_EQ(r.code, bed::status::failed);
    EXPECT_EQ(r.message, dir.path() + ": not a simulated machine (make one with mdsim create)");
    r = m.open(dir / "none");
    EXPECT_EQ(r.message, dir / "none" + ": No such file or directory");
    std::string text;
    EXPECT_EQ(m.state(text).message, "no machine");
    ASSERT_TRUE(m.make(two_multipaths().text(), dir / "m"));
    // The refusal names the directory of the machine the object already has. That machine stays
    // usable, as the destroy after it shows.
    EXPECT_EQ(m.make(two_multipaths().text()).message, dir / "m" + ": this object has a machine already");
    EXPECT_TRUE(m.destroy());
}

TEST(testbed, a_program_runs_in_the_machine_with_its_streams_and_exit_status) {
    bed::machine m;
    ASSERT_TRUE(m.make(two_multipaths().text()));
    std::string mdstat;
    ASSERT_TRUE(m.mdstat(mdstat));
    bed::completed done;
    ASSERT_TRUE(m.run({"cat", "/proc/mdstat"}, done));
    EXPECT_EQ(done.exit_status, 0);
    EXPECT_EQ(done.out, mdstat);
    // More input than a pipe holds, while the program writes as much back.
    const std::string input(1 << 20, 'x');
    // The input is 1048576 bytes and cat returns all of it. Input and output have to be moved at
    // the same time: if the caller wrote everything before reading, both pipes would fill and both
    // sides would wait forever.
    ASSERT_TRUE(m.run({"sh", "-c", "cat; echo gone >&2; exit 3"}, done, input));
    EXPECT_EQ(done.exit_status, 3);
    EXPECT_EQ(done.out.size(), input.size());
    EXPECT_EQ(done.err, "gone\n");
    ASSERT_TRUE(m.run({"sh", "-c", "kill -TERM $$"}, done));
    // Death by a signal is reported as a shell does it, as 128 plus the signal's number: 128 + 15
    // = 143 for SIGTERM.
    EXPECT_EQ(done.exit_status, 128 + SIGTERM);
    // The run itself counts as a success even though the program could not be started; the exit
    // status 127 and the error text tell of it.
    ASSERT_TRUE(m.run({"zelmo-no-such-program"}, done));
    EXPECT_EQ(done.exit_status, 127);
    EXPECT_EQ(done.err, "mdsim: cannot run zelmo-no-such-program: No such file or directory\n");
    // A reader gone before its input is taken leaves the caller running.
    ASSERT_TRUE(m.run({"true"}, done, input));
    EXPECT_EQ(done.exit_status, 0);

    temp_dir dir;
    const std::string out = dir / "out";
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    int status = -1;
    bed::run_options to_file;
    // The output goes to this descriptor instead of a string. It still belongs to the test, which
    // closes it after the run.
    to_file.out = fd;
    ASSERT_TRUE(m.run({"sh", "-c", "echo $MDSIM_ROOT"}, status, to_file));
    close(fd);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(out), m.root() + "\n");
    pid_t pid = 0;
    EXPECT_EQ(m.spawn({}, pid).code, bed::status::bad_argument);
}

TEST(testbed, the_c_interface_hands_over_what_the_cpp_one_does) {
    mdsim_machine* m = mdsim_new();
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(mdsim_error(m), "");
    // A refused scenario leaves the handle usable, and the next make on it succeeds. Without a
    // name for the text, the message calls it "scenario".
    EXPECT_EQ(mdsim_make(m, "array md0\n", nullptr), MDSIM_BAD_SCENARIO);
    EXPECT_STREQ(mdsim_error(m), "scenario:1: expected: array mdN PERSONALITY [OPTION...]");
    ASSERT_EQ(mdsim_make(m, two_multipaths().text().c_str(), nullptr), MDSIM_OK) << mdsim_error(m);
    // Copied into a string, because the path is still needed after the handle has been freed.
    const std::string root = mdsim_root(m);
    EXPECT_EQ(mdsim_fail(m, "md1", "8:49"), MDSIM_OK) << mdsim_error(m);
    // The words may be separated by more than one blank; the state writes the rule back with
    // single ones.
    EXPECT_EQ(mdsim_inject(m, "request  HOT_ADD_DISK EIO always"), MDSIM_OK) << mdsim_error(m);
    char* text = nullptr;
    ASSERT_EQ(mdsim_state(m, &text), MDSIM_OK);
    EXPECT_NE(std::string(text).find("member sdd1 dev=8:49 desc=1 faulty"), std::string::npos) << text;
    EXPECT_NE(std::string(text).find("inject request HOT_ADD_DISK EIO always"), std::string::npos) << text;
    // The text belongs to the caller, who releases it with free.
    std::free(text);
    EXPECT_EQ(mdsim_remove(m, "md1", nullptr), MDSIM_BAD_ARGUMENT);
    EXPECT_STREQ(mdsim_error(m), "a NULL argument");
    // Laid out as for execv: the list ends with a null pointer, and the casts are needed because
    // string literals are const.
    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("exit 4"), nullptr};
    int status = -1;
    ASSERT_EQ(mdsim_run(m, argv, &status), MDSIM_OK) << mdsim_error(m);
    EXPECT_EQ(status, 4);
    const int fds[3] = {-1, -1, -1};
    pid_t pid = 0;
    ASSERT_EQ(mdsim_spawn(m, argv, fds, MDSIM_PRELOAD_ONLY, &pid), MDSIM_OK);
    int wait_status = 0;
    // Unlike mdsim_run, spawn leaves the waiting to the caller. What waitpid gives is the raw
    // status, so the exit code has to be taken out of it.
    ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(wait_status), 4);
    EXPECT_STREQ(mdsim_version(), bed::version());
    mdsim_free(m);
    // Freeing the handle removes the machine's directory too, as the destructor does in C++.
    EXPECT_FALSE(exists(root));
    mdsim_free(nullptr);
}

}  // namespace
