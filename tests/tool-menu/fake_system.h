// SPDX-License-Identifier: GPL-2.0-or-later
// One way to build a fake machine for setup: a private mount namespace in
// which the drop-in directory and the locale directory are a test's own.
#pragma once

#include <string>
#include <vector>

#include "run_program.h"

// A test's machine: its drop-in directory, its locale directory (for the
// message catalogues) and room for tools, all under one temporary folder.
class fake_machine {
public:
    fake_machine();
    std::string dropin() const { return root_ / "vantor.d"; }
    std::string locale() const { return root_ / "locale"; }
    std::string path(const std::string& name) const { return root_ / name; }

    // Writes a drop-in file.
    void add_dropin(const std::string& name, const std::string& content) const;
    // An executable shell script that appends its first argument to the
    // file "ran" of this machine.
    std::string add_marking_tool(const std::string& name = "mark") const;
    std::string ran() const;
    // Places setup's own compiled catalogues (built with the program).
    void add_setup_translations() const;

    // argv that runs command on this machine; with_dropin false leaves the
    // drop-in directory missing.
    std::vector<std::string> run(const std::vector<std::string>& command, bool with_dropin = true) const;

private:
    temp_dir root_;
};

// Empty when fake machines can be built here, else the reason they cannot.
std::string fake_machine_unavailable();

// A directory for LOCPATH holding the locale de_DE.UTF-8, or empty when it
// could not be generated.
std::string test_locales();
inline constexpr char german_locale[] = "de_DE.UTF-8";

// Compiles a catalogue (the body of a .po file, UTF-8) to mo_path with msgfmt.
void compile_catalogue(const std::string& po_body, const std::string& mo_path);
