// SPDX-License-Identifier: GPL-2.0-or-later
// setup refuses anyone but the superuser, before it reads anything.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_system.h"
#include "run_program.h"

namespace {

// Runs setup as user and group 65534 on a fake machine and expects a refusal: the message on
// stderr, nothing on stdout, status 1. The fixture first plants a drop-in file, so there is
// something to read. One test watches its directory through inotify during the run; the other
// repeats the run under a German locale.
constexpr char nobody[] = "65534";

// The command x becomes "setpriv --reuid=65534 --regid=65534 --clear-groups x"; clearing keeps the
// caller's supplementary groups from carrying over.
std::vector<std::string> as_nobody(const std::vector<std::string>& command) {
    std::vector<std::string> argv = {"setpriv", std::string("--reuid=") + nobody, std::string("--regid=") + nobody,
                                     "--clear-groups"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

class not_superuser : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = fake_machine_unavailable(); !why.empty()) GTEST_SKIP() << why;
        // Open to everyone, so that only the program's own choice keeps it from reading.
        chmod(machine.path("").c_str(), 0755);
        chmod(machine.dropin().c_str(), 0755);
        const std::string tool = machine.add_marking_tool();
        machine.add_dropin("tools", tool + " x|Tool\n");
    }
    fake_machine machine;
};

TEST_F(not_superuser, gets_the_message_and_status_1_without_the_drop_in_directory_being_opened) {
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Added only after SetUp has written the drop-in file, as a directory watch also reports opens
    // of the files inside.
    ASSERT_GE(inotify_add_watch(watch, machine.dropin().c_str(), IN_OPEN | IN_ACCESS), 0);

    const program_result result = run_program(machine.run(as_nobody({ZELMO_SETUP})));
    EXPECT_EQ(result.err, "\nERROR - You must be root to run setup.\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exit_status, 1);

    char events[4096];
    // With no event queued the non-blocking read fails at once; a blocking one would hang just
    // when the test should pass.
    EXPECT_LT(read(watch, events, sizeof events), 0) << "the drop-in directory was opened";
    close(watch);
    EXPECT_EQ(machine.ran(), "");
}

TEST_F(not_superuser, gets_the_message_in_the_language_of_the_locale) {
    const std::string locales = test_locales();
    if (locales.empty()) GTEST_SKIP() << "the locale de_DE.UTF-8 could not be generated with localedef";
    machine.add_setup_translations();
    program_options options;
    options.env = {"LC_ALL=de_DE.UTF-8", "LOCPATH=" + locales};
    const program_result result = run_program(machine.run(as_nobody({ZELMO_SETUP})), options);
    // The bytes c3 bc are "ü" in UTF-8; the escapes end there because "s" and "h" are no hex
    // digits.
    EXPECT_EQ(result.err, "\nFEHLER - Sie m\xc3\xbcssen root sein, um setup auszuf\xc3\xbchren.\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exit_status, 1);
}

}  // namespace
