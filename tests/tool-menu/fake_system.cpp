// SPDX-License-Identifier: GPL-2.0-or-later
#include "fake_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace {

// Lays out the directories of a fake machine and builds the command lines that start a program on
// it, through unshare and a script. A machine only returns such a command line; running it is left
// to the caller. The free functions tell whether machines and the German locale are available, and
// compile message catalogues.
constexpr int cannot_fake = 77;

std::vector<std::string> fake_system_prefix(const std::string& scratch, const std::string& dropin,
                                            const std::string& locale) {
    // The private mount namespace keeps the script's mounts off the real machine. The command to
    // run follows these arguments.
    return {"unshare", "-m", "--propagation", "private", FAKE_SYSTEM_SCRIPT, scratch, dropin, locale};
}

}  // namespace

fake_machine::fake_machine() {
    std::filesystem::create_directories(dropin());
    std::filesystem::create_directories(locale());
    std::filesystem::create_directories(path("scratch"));
}

void fake_machine::add_dropin(const std::string& name, const std::string& content) const {
    write_file(dropin() + "/" + name, content);
}

std::string fake_machine::add_marking_tool(const std::string& name) const {
    const std::string tool = path(name);
    // Each start appends its first argument as a line, so ran() shows which tools ran and in what
    // order.
    write_file(tool, "#!/bin/sh\necho \"$1\" >> '" + path("ran") + "'\n");
    chmod(tool.c_str(), 0755);
    return tool;
}

std::string fake_machine::ran() const {
    // No file means that no marking tool has run yet.
    return std::filesystem::exists(path("ran")) ? read_file(path("ran")) : std::string();
}

void fake_machine::add_setup_translations() const {
    std::filesystem::copy(SETUP_TRANSLATIONS_DIR, locale(), std::filesystem::copy_options::recursive);
}

std::vector<std::string> fake_machine::run(const std::vector<std::string>& command, bool with_dropin) const {
    // "-" takes the place of the directory when the machine is to have no drop-ins.
    std::vector<std::string> argv = fake_system_prefix(path("scratch"), with_dropin ? dropin() : "-", locale());
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

std::string fake_machine_unavailable() {
    if (geteuid() != 0) return "fake machines need root (a private mount namespace and bind mounts)";
    temp_dir probe;
    std::filesystem::create_directories(probe / "dropin");
    std::filesystem::create_directories(probe / "scratch");
    std::vector<std::string> argv = fake_system_prefix(probe / "scratch", probe / "dropin", probe.path());
    // A trial run of true goes through the same prefix as real runs, so its failure gives the
    // reason to report.
    argv.push_back("true");
    const program_result result = run_program(argv);
    if (result.exit_status == 0) return {};
    return "cannot build a fake machine: " + (result.err.empty() ? std::string("unshare failed") : result.err);
}

std::string test_locales() {
    const std::string dir = TEST_LOCALES_DIR;
    // LC_CTYPE serves as the sign that the locale was generated.
    return std::filesystem::exists(dir + "/" + german_locale + "/LC_CTYPE") ? dir : std::string();
}

void compile_catalogue(const std::string& po_body, const std::string& mo_path) {
    temp_dir work;
    // The entry with the empty msgid is the catalogue's header; its charset declares the texts as
    // UTF-8.
    write_file(work / "messages.po",
               "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n" + po_body);
    std::filesystem::create_directories(std::filesystem::path(mo_path).parent_path());
    const program_result result = run_program({"msgfmt", "-o", mo_path, work / "messages.po"});
    // A failed ASSERT leaves only this function, and the calling test goes on.
    ASSERT_EQ(result.exit_status, 0) << result.err;
}
