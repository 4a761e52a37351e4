// SPDX-License-Identifier: GPL-2.0-or-later
// What mdsim log and mdsim plot share: the entries of the machine's
// timeline read line by line, filtered, runs of reading requests collapsed,
// and printed as text or JSON; and the following of a timeline that grows
// (log_follow.cpp). Calls machine/ and model/.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "model/timeline_text.h"

namespace mdsim::cli {

struct log_options {
    bool json = false;
    bool all = false;  // each reading request, none collapsed
    bool follow = false;
    int array = -1;    // -1: every array
    std::string device;  // a member's name; empty: every device
    std::optional<std::pair<unsigned, unsigned>> device_number;  // its node's number, when the machine has one
    unsigned kinds = 0;  // one bit for each entry_kind; 0: every kind
    std::optional<moment> since, until;
};

// Takes the entries in the timeline's order and prints those wanted.
class entry_printer {
public:
    entry_printer(const log_options& options, FILE* out) : options_(options), out_(out) {}
    void take(const timeline_entry& e);
    // Prints the run held back, if any.
    void flush();

private:
    bool wanted(const timeline_entry& e) const;
    bool continues_run(const timeline_entry& e) const;
    void print(const timeline_entry& e);

    const log_options& options_;
    FILE* out_;
    std::optional<timeline_entry> run_;
    std::string run_last_argument_;
};

// The timeline's bytes as they come, cut into lines for a printer: a line
// not yet ended is held until its end (a writer's line is one write, but a
// read may meet the file between two).
class line_reader {
public:
    explicit line_reader(std::string file) : file_(std::move(file)) {}
    void feed(std::string_view piece, entry_printer& printer);
    // What is left without a line break, taken as a line (the file's end).
    void finish(entry_printer& printer);
    // The last whole line taken, where following a cut log goes on from.
    const std::string& last_line() const { return last_; }
    void forget_partial() { partial_.clear(); }

private:
    void line(std::string_view text, entry_printer& printer);

    std::string file_;
    std::string partial_;
    std::string last_;
};

// Everything at fd from its offset to its end into reader; 0, or the errno
// of the read that failed.
int read_to_end(int fd, line_reader& reader, entry_printer& printer);

// Prints what the log at root gets from now on until interrupted (its
// content so far already read from fd through reader), following the file
// when the size bound replaces it by its newest half; the exit status.
int follow_log(const std::string& root, int fd, line_reader& reader, entry_printer& printer);

}  // namespace mdsim::cli
