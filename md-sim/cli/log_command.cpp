// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/log_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/command_line.h"
#include "testbed/machine_access.h"
#include "cli/log_reading.h"
#include "machine/device_files.h"
#include "machine/file_io.h"
#include "machine/layout.h"
#include "machine/routes.h"
#include "model/driver_rules.h"
#include "pathnames.h"

namespace mdsim::cli {
namespace {

// Prints a machine's timeline, filtered and with runs of alike reading requests collapsed. cmd_log
// parses the options, finds the machine and opens its log; the bytes then go through line_reader,
// which cuts them into lines and parses them, to entry_printer, which filters, holds back a run
// and prints. Both keep state between pieces, a partial line in one and an open run in the other,
// so at the end of the log the reader is finished first and the printer flushed after it.
constexpr char time_forms[] = "YYYY-MM-DD[THH:MM[:SS[.FRACTION]]][Z] in UTC, or @SECONDS[.FRACTION]";

// One option that takes a value into o; the problem, or empty.
std::string take_value(const std::string& option, const std::string& value, log_options& o) {
    if (option == "--array") {
        // Both forms name the same array: "127" becomes "md127", and "md127" is taken as it is.
        if (!parse_array_name(value.starts_with("md") ? value : "md" + value, o.array)) return "bad array name: " + value;
    } else if (option == "--device") {
        if (value.empty()) return "bad device name: " + value;
        o.device = value;
    } else if (option == "--kind") {
        const auto kind = entry_kind_from_name(value);
        if (!kind) return "bad kind: " + value + " (request, attribute, command or fault)";
        // Each --kind adds its bit, so giving the option twice shows both kinds; with none given
        // the mask stays 0, which wanted() takes as no filter.
        o.kinds |= 1u << static_cast<unsigned>(*kind);
    } else {
        // Only --since and --until are left here, since parse_log_arguments lets no other option
        // through. A repeated one replaces the earlier moment.
        const auto m = parse_moment(value);
        if (!m) return "bad time: " + value + " (" + time_forms + ")";
        (option == "--since" ? o.since : o.until) = m;
    }
    return {};
}

// mdsim log's arguments: ROOT into words, the options into o; the exit
// status of a usage error, or -1. A value is the next word or follows "=".
int parse_log_arguments(const std::vector<std::string>& args, std::vector<std::string>& words, log_options& o) {
    constexpr std::string_view valued[] = {"--array", "--device", "--kind", "--since", "--until"};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (!word.starts_with("--")) {
            words.push_back(word);
            continue;
        }
        if (word == "--json" || word == "--all" || word == "--follow") {
            (word == "--json" ? o.json : word == "--all" ? o.all : o.follow) = true;
            continue;
        }
        // Without "=" find gives npos and option is the whole word, which is how the lines below
        // tell the two forms apart. "--kind=fault" gives "--kind" and "fault"; "--kind=" gives an
        // empty value and does not take the next word.
        const std::string option = word.substr(0, word.find('='));
        if (std::find(std::begin(valued), std::end(valued), option) == std::end(valued))
            return usage_error("log: unknown option: " + word);
        if (option == word && i + 1 == args.size()) return usage_error("log: " + option + " needs a value");
        const std::string value = option == word ? args[++i] : word.substr(option.size() + 1);
        if (const std::string problem = take_value(option, value, o); !problem.empty())
            return usage_error("log: " + problem);
    }
    return -1;
}

// The device a --device NAME names on the machine: its node in /dev, so
// that a request naming it by number is found too.
void find_device_number(const std::string& root, log_options& o) {
    const std::string path = o.device.starts_with("/") ? o.device : paths::dev_dir + ("/" + o.device);
    const route r = route_path(root, path);
    if (r.kind == route_kind::redirect)
        if (const auto node = read_node_link(r.real.c_str()); node && node->type == 'b')
            o.device_number = std::make_pair(node->major, node->minor);
    // Cut to the file name only after the path was routed: "/dev/sda1" becomes "sda1", the form
    // compared with member names and attribute paths.
    o.device = std::filesystem::path(o.device).filename().string();
}

// The machine's log open for reading at fd; a failure's exit status, or -1
// (fd -1: no log yet, on a machine).
int open_log(const std::string& arg, const std::string& root, int& fd) {
    const std::string log = log_path(root);
    fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) return failure(log + ": " + std::strerror(errno));
    struct stat st;
    // A missing log is accepted only when the state file shows that this is a machine; it then
    // counts as an empty timeline.
    if (fd < 0 && stat(state_path(root).c_str(), &st) != 0) return failure(mdsim::testbed::not_a_machine(arg));
    // Opening a directory for reading succeeds, so it has to be refused here by its type.
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        return failure(log + ": " + std::strerror(EISDIR));
    }
    return -1;
}

// A run's arguments as one: the first when all were the same, else
// FIRST..LAST without the name both begin with (number=0..1919).
std::string run_argument(const std::string& first, const std::string& last) {
    if (first == last) return first;
    const size_t equals = first.find('=');
    // The compared part includes the "=": for number=0 and number=1919 it is the first 7
    // characters, "number=", and 1919 is what follows the dots.
    if (equals != std::string::npos && last.compare(0, equals + 1, first, 0, equals + 1) == 0)
        return first + ".." + last.substr(equals + 1);
    return first + ".." + last;
}

bool reading(const timeline_entry& e) {
    // A request that changed something is never a reading one here, so collapsing cannot hide a
    // change.
    if (e.kind != entry_kind::request || !e.changes.empty()) return false;
    const auto number = simulated_request(e.what);
    return number && reading_request(*number);
}

}  // namespace

// Collapsed when read, not when written: the file keeps each request (its
// argument, answer and time) for --all and the filters, and a request of the
// preload only appends, where collapsing would have it read the file's end
// back under the lock at every request.
void entry_printer::take(const timeline_entry& e) {
    // Filtered before the run is looked at, so an unwanted entry between two alike requests does
    // not split their run.
    if (!wanted(e)) return;
    if (continues_run(e)) {
        ++run_->count;
        run_->until = e.time;
        run_last_argument_ = e.argument;
        return;
    }
    // The held run is older than this entry, so it has to be printed first to keep the timeline's
    // order.
    flush();
    // With --all no run is ever opened, so continues_run stays false and each wanted entry is
    // printed at once.
    if (!options_.all && reading(e)) {
        run_ = e;
        run_last_argument_ = e.argument;
        return;
    }
    print(e);
}

void entry_printer::flush() {
    if (!run_) return;
    run_->argument = run_argument(run_->argument, run_last_argument_);
    print(*run_);
    run_.reset();
}

bool entry_printer::continues_run(const timeline_entry& e) const {
    // run_ is tested first because the rest dereferences it. Argument and time are left out of the
    // comparison: they may differ within a run and become its range.
    return run_ && reading(e) && e.pid == run_->pid && e.array == run_->array && e.what == run_->what &&
           e.answer == run_->answer && e.process == run_->process;
}

bool entry_printer::wanted(const timeline_entry& e) const {
    const log_options& o = options_;
    if (o.kinds != 0 && (o.kinds & (1u << static_cast<unsigned>(e.kind))) == 0) return false;
    // Both bounds are inclusive: an entry at exactly the since or until moment is kept.
    if (o.since && e.time < *o.since) return false;
    if (o.until && *o.until < e.time) return false;
    // An entry logged for another array, or for none, is still wanted when one of its changes
    // touches the chosen array.
    if (o.array >= 0 && e.array != o.array) {
        bool changed = false;
        for (const array_change& c : e.changes) changed = changed || c.array == o.array;
        if (!changed) return false;
    }
    if (o.device.empty()) return true;
    for (const array_change& c : e.changes)
        for (const member_change& m : c.members)
            if (m.name == o.device) return true;
    // The slash after the name keeps sda from matching "/dev-sda1/".
    if (e.kind == entry_kind::attribute) return e.what.find("/dev-" + o.device + "/") != std::string::npos;
    if (e.kind == entry_kind::command) {
        for (size_t at = 0; at < e.argument.size();) {
            size_t end = e.argument.find(' ', at);
            if (end == std::string::npos) end = e.argument.size();
            const std::string_view word = std::string_view(e.argument).substr(at, end - at);
            // Whole words only, bare or as the end of a path: for sda1 both "sda1" and "/dev/sda1"
            // match, "sda10" does not.
            if (word == o.device || word.ends_with("/" + o.device)) return true;
            at = end + 1;
        }
        return false;
    }
    // A request that names a device by number (SET_DISK_FAULTY 2049).
    uint64_t value = 0;
    // 2049 is 8 * 256 + 1, so it matches a node numbered 8:1. Without a known node number, or with
    // an argument that is no plain number, the entry is left out.
    return o.device_number && parse_decimal(e.argument, value) &&
           std::make_pair(decode_major(value), decode_minor(value)) == *o.device_number;
}

void entry_printer::print(const timeline_entry& e) {
    const std::string text = options_.json ? format_entry_json(e) : format_entry(e);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
}

void line_reader::line(std::string_view text, entry_printer& printer) {
    const auto e = parse_entry(text);
    if (!e) {
        const std::string shown(text.substr(0, 80));
        std::fprintf(stderr, "mdsim: %s: not an entry of the timeline, skipped: %s%s\n", file_.c_str(), shown.c_str(),
                     text.size() > 80 ? "..." : "");
        return;
    }
    // Set even when the printer filters the entry out, since following looks for this line in a
    // replaced log. A line that does not parse leaves it as it was.
    last_ = text;
    printer.take(*e);
}

void line_reader::feed(std::string_view piece, entry_printer& printer) {
    while (!piece.empty()) {
        const size_t end = piece.find('\n');
        if (end == std::string_view::npos) {
            partial_ += piece;
            return;
        }
        // For "ab\ncd" and then "ef\n", "ab" is taken straight from the piece, "cd" is held, and
        // "cdef" is taken once its end comes.
        if (partial_.empty()) {
            line(piece.substr(0, end), printer);
        } else {
            partial_ += piece.substr(0, end);
            const std::string whole = std::move(partial_);
            // A moved-from string has no specified content, so it is cleared before the next
            // partial line is gathered.
            partial_.clear();
            line(whole, printer);
        }
        piece.remove_prefix(end + 1);
    }
}

void line_reader::finish(entry_printer& printer) {
    if (partial_.empty()) return;
    const std::string rest = std::move(partial_);
    partial_.clear();
    line(rest, printer);
}

int read_to_end(int fd, line_reader& reader, entry_printer& printer) {
    return read_pieces(fd, [&](std::string_view piece) {
        reader.feed(piece, printer);
        return true;
    });
}

int cmd_log(const std::vector<std::string>& args) {
    log_options o;
    std::vector<std::string> words;
    if (const int status = parse_log_arguments(args, words, o); status >= 0) return status;
    if (words.size() != 1) return usage_error("log: expected ROOT [OPTION...]");
    std::string problem;
    const std::string root = mdsim::testbed::resolve_machine_dir(words[0], problem);
    if (root.empty()) return failure(problem);
    if (!o.device.empty()) find_device_number(root, o);
    int fd = -1;
    if (const int status = open_log(words[0], root, fd); status >= 0) return status;
    entry_printer printer(o, stdout);
    line_reader reader(log_path(root));
    const int err = fd >= 0 ? read_to_end(fd, reader, printer) : 0;
    if (err != 0) {
        close(fd);
        return failure(log_path(root) + ": " + std::strerror(err));
    }
    // No finish() on this way: an unended last line stays held in the reader, as its rest may
    // still be written.
    if (o.follow) return follow_log(root, fd, reader, printer);
    // May still add an entry to the held run, so it comes before the flush.
    reader.finish(printer);
    printer.flush();
    if (fd >= 0) close(fd);
    return 0;
}

}  // namespace mdsim::cli
