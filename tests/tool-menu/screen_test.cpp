// SPDX-License-Identifier: GPL-2.0-or-later
// The menu as a person uses it: the real setup in a tmux pane, read back with
// capture-pane and driven with send-keys.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_system.h"
#include "run_program.h"

namespace {

// Only a bound against hangs; nothing here measures speed.
constexpr auto hang_limit = std::chrono::seconds(30);

// One tmux server on a private socket, with one pane running a command. The
// pane's shell notes the terminal modes before and after, and the exit status.
class tmux_pane {
public:
    tmux_pane(int columns, int rows, const std::vector<std::string>& command, const std::string& shell_prefix = "") {
        std::vector<std::string> argv = tmux({"new-session", "-d", "-x", std::to_string(columns), "-y",
                                              std::to_string(rows), "sh", "-c",
                                              shell_prefix + "stty -g > '" + dir / "before" + "'; \"$@\"; rc=$?; stty -g > '" +
                                                  dir / "after" + "'; echo $rc > '" + dir / "status" + "'",
                                              "sh"});
        argv.insert(argv.end(), command.begin(), command.end());
        const program_result result = run_program(argv);
        EXPECT_EQ(result.exit_status, 0) << result.err;
    }
    ~tmux_pane() { run_program(tmux({"kill-server"})); }

    std::string capture() const { return run_program(tmux({"capture-pane", "-p"})).out; }
    int cursor_row() const { return std::atoi(run_program(tmux({"display-message", "-p", "#{cursor_y}"})).out.c_str()); }
    void keys(const std::vector<std::string>& names) const {
        std::vector<std::string> argv = tmux({"send-keys"});
        argv.insert(argv.end(), names.begin(), names.end());
        run_program(argv);
    }
    void kill_server() const { run_program(tmux({"kill-server"})); }

    // The exit status the pane's shell noted last, once the command has ended.
    std::string status() const { return noted("status"); }
    bool terminal_restored() const { return !noted("before").empty() && noted("before") == noted("after"); }
    std::string modes() const { return "before: " + noted("before") + "after: " + noted("after"); }

    // Waits until the condition holds, at most the hang limit.
    static bool wait_until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + hang_limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    bool wait_for_screen(const std::string& expected) const {
        return wait_until([&] { return capture() == expected; });
    }
    bool wait_for_status() const {
        return wait_until([&] { return !status().empty(); });
    }

private:
    std::vector<std::string> tmux(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"tmux", "-u", "-S", dir / "socket", "-f", "/dev/null"});
        return arguments;
    }
    std::string noted(const std::string& name) const {
        return std::filesystem::exists(dir / name) ? read_file(dir / name) : std::string();
    }
    temp_dir dir;
};

// The expected screen from screens/, or with ZELMO_UPDATE_SCREENS set the
// settled actual one written there (to be read by a person before it is committed).
std::string expected_screen(const std::string& name, const tmux_pane& pane) {
    const std::string path = std::string(SCREENS_DIR) + "/" + name;
    if (std::getenv("ZELMO_UPDATE_SCREENS") != nullptr) {
        std::string settled;
        tmux_pane::wait_until([&] {
            const std::string first = pane.capture();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            settled = pane.capture();
            return first == settled && settled.find_first_not_of('\n') != std::string::npos;
        });
        write_file(path, settled);
    }
    return read_file(path);
}

class screen : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = fake_machine_unavailable(); !why.empty()) GTEST_SKIP() << why;
        if (run_program({"tmux", "-V"}).exit_status != 0) GTEST_SKIP() << "tmux is not installed";
        mark = machine.add_marking_tool();
    }
    // Tools named "Tool 0001" and so on, each marking its number.
    void add_numbered_tools(int count) const {
        std::string lines;
        char name[32];
        for (int i = 1; i <= count; ++i) {
            std::snprintf(name, sizeof name, "Tool %04d", i);
            lines += mark + " " + std::to_string(i) + "|" + name + "\n";
        }
        machine.add_dropin("tools", lines);
    }
    // Checks the first screen, runs the last tool, checks the menu comes back
    // as it was, then quits.
    void run_last_tool_and_quit(tmux_pane& pane, const std::string& screen_file, int count) const {
        ASSERT_TRUE(pane.wait_for_screen(expected_screen(screen_file, pane)))
            << "expected screen " << screen_file << ", got:\n" << pane.capture();
        char last[32];
        std::snprintf(last, sizeof last, " Tool %04d ", count);
        pane.keys({"End"});
        ASSERT_TRUE(pane.wait_until([&] { return pane.capture().find(last) != std::string::npos; }));
        const std::string before_run = pane.capture();
        const int current_row = pane.cursor_row();
        pane.keys({"Enter"});
        ASSERT_TRUE(pane.wait_until([&] { return machine.ran() == std::to_string(count) + "\n"; })) << machine.ran();
        ASSERT_TRUE(pane.wait_for_screen(before_run)) << "the menu did not come back as it was:\n" << pane.capture();
        EXPECT_EQ(pane.cursor_row(), current_row);
        pane.keys({"Tab", "Tab", "Enter"});
        ASSERT_TRUE(pane.wait_for_status());
        EXPECT_EQ(pane.status(), "0\n");
        EXPECT_TRUE(pane.terminal_restored()) << pane.modes();
        EXPECT_EQ(machine.ran(), std::to_string(count) + "\n");
    }

    fake_machine machine;
    std::string mark;
};

TEST_F(screen, three_tools_at_80x24_run_by_enter_and_by_the_button) {
    machine.add_dropin("network", mark + " network|Network\n" + mark + " printer|Printer\n");
    machine.add_dropin("disk", mark + " disk|  Disk quotas\t\n");
    tmux_pane pane(80, 24, machine.run({ZELMO_SETUP}));
    const std::string expected = expected_screen("three-tools-80x24.txt", pane);
    ASSERT_TRUE(pane.wait_for_screen(expected)) << pane.capture();
    const int first_row = pane.cursor_row();

    pane.keys({"Down"});
    ASSERT_TRUE(pane.wait_until([&] { return pane.cursor_row() == first_row + 1; }));
    pane.keys({"Enter"});
    ASSERT_TRUE(pane.wait_until([&] { return machine.ran() == "network\n"; })) << machine.ran();
    ASSERT_TRUE(pane.wait_for_screen(expected)) << pane.capture();
    EXPECT_EQ(pane.cursor_row(), first_row + 1);

    pane.keys({"Tab", "Enter"});  // "Run Tool" runs the same current line
    ASSERT_TRUE(pane.wait_until([&] { return machine.ran() == "network\nnetwork\n"; })) << machine.ran();
    ASSERT_TRUE(pane.wait_for_screen(expected)) << pane.capture();

    pane.keys({"Tab", "Enter"});  // from "Run Tool" to "Quit"
    ASSERT_TRUE(pane.wait_for_status());
    EXPECT_EQ(pane.status(), "0\n");
    EXPECT_TRUE(pane.terminal_restored()) << pane.modes();
    EXPECT_EQ(machine.ran(), "network\nnetwork\n");
}

// Before these entries were passed over, setup blocked on them for ever and
// no menu came.
TEST_F(screen, a_fifo_and_a_link_to_a_zero_device_in_the_drop_in_directory_are_passed_over) {
    ASSERT_EQ(mkfifo((machine.dropin() + "/fifo").c_str(), 0644), 0) << std::strerror(errno);
    ASSERT_EQ(mknod(machine.path("zero").c_str(), S_IFCHR | 0644, makedev(1, 5)), 0) << std::strerror(errno);
    std::filesystem::create_symlink(machine.path("zero"), machine.dropin() + "/zero");
    machine.add_dropin("tools", mark + " network|Network\n" + mark + " printer|Printer\n" + mark + " disk|  Disk quotas\t\n");
    tmux_pane pane(80, 24, machine.run({ZELMO_SETUP}));
    ASSERT_TRUE(pane.wait_for_screen(read_file(std::string(SCREENS_DIR) + "/three-tools-80x24.txt")))
        << "no menu; setup may hang on the FIFO or the device:\n" << pane.capture();
    pane.keys({"Tab", "Tab", "Enter"});
    ASSERT_TRUE(pane.wait_for_status());
    EXPECT_EQ(pane.status(), "0\n");
}

TEST_F(screen, no_tools_shows_an_empty_list_and_run_requests_do_nothing) {
    tmux_pane pane(80, 24, machine.run({ZELMO_SETUP}));
    const std::string expected = expected_screen("no-tools-80x24.txt", pane);
    ASSERT_TRUE(pane.wait_for_screen(expected)) << pane.capture();
    const int list_row = pane.cursor_row();
    pane.keys({"Enter", "Tab"});
    ASSERT_TRUE(pane.wait_until([&] { return pane.cursor_row() != list_row; }));
    const int run_row = pane.cursor_row();
    pane.keys({"Enter", "Tab"});  // "Run Tool", then on to "Quit"
    ASSERT_TRUE(pane.wait_until([&] { return pane.cursor_row() == run_row && pane.capture() == expected; }));
    EXPECT_EQ(pane.status(), "") << "the menu ended on a run request";
    pane.keys({"Enter"});
    ASSERT_TRUE(pane.wait_for_status());
    EXPECT_EQ(pane.status(), "0\n");
    EXPECT_TRUE(pane.terminal_restored()) << pane.modes();
}

TEST_F(screen, a_missing_drop_in_directory_shows_the_empty_menu) {
    tmux_pane pane(80, 24, machine.run({ZELMO_SETUP}, false));
    const std::string expected = read_file(std::string(SCREENS_DIR) + "/no-tools-80x24.txt");
    ASSERT_TRUE(pane.wait_until([&] { return pane.status() == "77\n" || pane.capture() == expected; }))
        << pane.capture();
    if (pane.status() == "77\n") GTEST_SKIP() << "this machine has /etc/vantor.d, which cannot be hidden";
    pane.keys({"Tab", "Tab", "Enter"});
    ASSERT_TRUE(pane.wait_for_status());
    EXPECT_EQ(pane.status(), "0\n");
}

struct sized_case {
    const char* screen_file;
    int columns, rows, tools;
};

void PrintTo(const sized_case& c, std::ostream* os) { *os << c.screen_file; }

class sized_screen : public screen, public ::testing::WithParamInterface<sized_case> {};

TEST_P(sized_screen, every_tool_and_both_buttons_can_be_reached) {
    const sized_case& c = GetParam();
    add_numbered_tools(c.tools);
    tmux_pane pane(c.columns, c.rows, machine.run({ZELMO_SETUP}));
    run_last_tool_and_quit(pane, c.screen_file, c.tools);
}

INSTANTIATE_TEST_SUITE_P(tools, sized_screen,
                         ::testing::Values(sized_case{"one-tool-80x24.txt", 80, 24, 1},
                                           sized_case{"40-tools-80x24.txt", 80, 24, 40},
                                           sized_case{"1000-tools-80x24.txt", 80, 24, 1000},
                                           sized_case{"one-tool-50x14.txt", 50, 14, 1},
                                           sized_case{"2-tools-50x14.txt", 50, 14, 2},
                                           sized_case{"3-tools-50x14.txt", 50, 14, 3},
                                           sized_case{"40-tools-50x15.txt", 50, 15, 40}),
                         [](const auto& info) {
                             std::string name = info.param.screen_file;
                             name = name.substr(0, name.find('.'));
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return "screen_" + name;
                         });

class german_screen : public screen {
protected:
    void SetUp() override {
        screen::SetUp();
        if (IsSkipped()) return;
        locales = test_locales();
        if (locales.empty()) GTEST_SKIP() << "the locale de_DE.UTF-8 could not be generated with localedef";
        machine.add_setup_translations();
    }
    std::vector<std::string> german(const std::vector<std::string>& command) const {
        std::vector<std::string> argv = {"env", "LC_ALL=de_DE.UTF-8", "LOCPATH=" + locales};
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    }
    std::string locales;
};

TEST_F(german_screen, texts_and_tool_names_are_translated) {
    const std::string tools_locale = machine.path("tools-locale");
    compile_catalogue(
        "msgid \"Network\"\nmsgstr \"Netzwerk\"\n\nmsgid \"Printer\"\nmsgstr \"Drucker\"\n\n"
        "msgid \"Keyboard\"\nmsgstr \"Tastatur\"\n\nmsgid \"Time zone\"\nmsgstr \"Zeitzone\"\n",
        tools_locale + "/de/LC_MESSAGES/zelmotools.mo");
    std::string lines;
    for (const char* name : {"Network", "Printer", "Keyboard", "Time zone"})
        lines += mark + " " + name + "|" + name + "|zelmotools|" + tools_locale + "\n";
    lines += mark + " ssh|\xc3\x96" "ffentlicher Schl\xc3\xbc" "ssel\n";  // no catalogue: shown as written
    machine.add_dropin("tools", lines);
    tmux_pane pane(80, 24, german(machine.run({ZELMO_SETUP})));
    ASSERT_TRUE(pane.wait_for_screen(expected_screen("german-80x24.txt", pane))) << pane.capture();
    pane.keys({"Tab", "Tab", "Enter"});
    ASSERT_TRUE(pane.wait_for_status());
    EXPECT_EQ(pane.status(), "0\n");
}

TEST_F(german_screen, a_longer_root_text_is_cut_to_80_characters) {
    compile_catalogue("msgid \"Text Mode Setup Utility %-28s (c) 2026 the zelmo authors\"\n"
                      "msgstr \"Ein recht langes Einrichtungsprogramm im Textmodus, Version %-28s (c) 2026 die zelmo-Autoren\"\n",
                      machine.locale() + "/de/LC_MESSAGES/setup.mo");
    tmux_pane pane(100, 24, german(machine.run({ZELMO_SETUP})));
    const std::string filled = "Ein recht langes Einrichtungsprogramm im Textmodus, Version 1.15" + std::string(24, ' ') +
                               " (c) 2026 die zelmo-Autoren";
    std::string root_line = filled.substr(0, 80);
    root_line.erase(root_line.find_last_not_of(' ') + 1);  // capture-pane drops trailing blanks
    ASSERT_TRUE(pane.wait_until([&] { return pane.capture().find("Choose a Tool") != std::string::npos; }))
        << pane.capture();
    const std::string shown = pane.capture();
    EXPECT_EQ(shown.substr(0, shown.find('\n')), root_line);
}

// With the terminal gone and hang-ups ignored, newt can read no key: the menu
// ends instead of running the current tool over and over.
TEST_F(screen, a_lost_terminal_ends_the_menu_and_runs_nothing) {
    add_numbered_tools(3);
    tmux_pane pane(80, 24, machine.run({ZELMO_SETUP}), "trap '' HUP; ");
    ASSERT_TRUE(pane.wait_until([&] { return pane.capture().find(" Tool 0003 ") != std::string::npos; }));
    pane.kill_server();
    ASSERT_TRUE(pane.wait_for_status()) << "setup went on without its terminal";
    EXPECT_EQ(pane.status(), "0\n");
    EXPECT_EQ(machine.ran(), "");
}

}  // namespace
