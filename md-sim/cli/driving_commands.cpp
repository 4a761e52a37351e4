// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/driving_commands.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "cli/command_line.h"
#include "machine/device_files.h"
#include "machine/routes.h"
#include "machine/state_store.h"
#include "machine/timeline.h"
#include "model/driver_rules.h"
#include "model/scenario_text.h"
#include "model/state.h"
#include "pathnames.h"

namespace mdsim::cli {
namespace {

// mdN, or N alone.
bool parse_array_argument(const std::string& text, int& number) {
    // "3" is read as "md3" and "md3" stays as it is; whether the rest is a valid number is left to
    // parse_array_name.
    return mdsim::parse_array_name(text.starts_with("md") ? text : "md" + text, number);
}

// MEMBER as given on the command line: a name, a MAJOR:MINOR, or a path of
// the machine; the device as the machine knows it.
std::optional<mdsim::member> resolve_device_argument(const std::string& root, const std::string& who) {
    mdsim::member m;
    // The number form is tried first. "8:1" needs no path, but the machine must know a name for
    // it, or nothing is returned.
    if (mdsim::parse_device_number(who, m.major, m.minor)) {
        const auto name = mdsim::device_name(root, m.major, m.minor);
        if (!name) return std::nullopt;
        m.name = *name;
        return m;
    }
    // A bare "sda1" becomes "/dev/sda1". The inner parentheses make a std::string first; two
    // character arrays cannot be added.
    const std::string path = who.starts_with("/") ? who : paths::dev_dir + ("/" + who);
    const mdsim::route r = mdsim::route_path(root, path);
    // Only a redirected path has a file of the machine behind it, in r.real, from which the node's
    // numbers can be read.
    if (r.kind != mdsim::route_kind::redirect) return std::nullopt;
    const auto node = mdsim::read_node_link(r.real.c_str());
    if (!node) return std::nullopt;
    m.major = node->major;
    m.minor = node->minor;
    // The name comes from the path as given, not from r.real, so "/dev/sda1" yields "sda1".
    m.name = std::filesystem::path(path).filename().string();
    return m;
}

// Why fail, restore or remove (COMMAND) of WHO in array md<number> was
// refused with answer a; the exit status.
int member_change_refused(const std::string& command, int number, const std::string& who, const mdsim::answer& a,
                          bool exists) {
    const std::string array = "md" + std::to_string(number);
    // ENODEV stands for both a missing and an inactive array, so exists, noted while the state was
    // at hand, tells them apart.
    if (a.error == ENODEV) return failure(array + (exists ? ": inactive" : ": no such array"));
    // The driver's SET_DISK_FAULTY refused: the array is broken.
    if (a.error == EBUSY && command == "fail")
        return failure(array + ": " + who + ": the array cannot take this failure: " + std::strerror(EBUSY));
    // A fail with EBUSY has returned above, so this one belongs to restore or remove.
    if (a.error == EBUSY) return failure(array + ": no descriptor number left for " + who);
    if (a.error == EEXIST) return failure(array + ": " + who + " is a member of an array already");
    return failure(array + ": " + who +
                   (command == "restore" ? " is neither a member nor a block node of the machine" : " is no member"));
}

}  // namespace

// Serves fail, remove and restore. The change runs inside change_state's callback, which leaves
// the answer and the member's faulty flag before and after in local variables; the message and
// exit status are chosen from them once the state is saved.
int cmd_member_change(const std::string& command, const std::vector<std::string>& args) {
    if (args.size() != 3) return usage_error(command + ": expected ROOT mdN MEMBER");
    int number = 0;
    if (!parse_array_argument(args[1], number)) return usage_error(command + ": bad array name: " + args[1]);
    std::string problem;
    const std::string root = resolve_machine_with_state(args[0], problem);
    if (root.empty()) return failure(problem);
    const std::string& who = args[2];
    // An empty result is no error yet: fail and remove work by name alone, and restore is handed a
    // null pointer.
    const auto device = resolve_device_argument(root, who);
    const auto change = [&](mdsim::state& s, const std::string& name) {
        if (command == "fail") return mdsim::force_fail(s, number, name);
        if (command == "remove") return mdsim::force_remove(s, number, name);
        return mdsim::restore_member(s, number, name, device ? &*device : nullptr);
    };
    mdsim::answer a;
    bool exists = false;
    std::optional<bool> faulty_before, faulty_after;  // of the member named, when the array has it
    std::string error;
    // The entry records the array and member words but not ROOT, which is args[0].
    mdsim::timeline_entry entry = mdsim::command_entry(command, number, {args.begin() + 1, args.end()});
    const bool saved = mdsim::change_state(root, [&](mdsim::state& s) {
        exists = s.find(number) != nullptr;
        // Three outcomes: faulty, not faulty, or empty when the array or the member is not there.
        const auto faulty = [&](const std::string& name) -> std::optional<bool> {
            if (const mdsim::array* array = s.find(number))
                for (const mdsim::member& m : array->members)
                    if (m.name == name) return m.faulty;
            return std::nullopt;
        };
        std::string name = who;
        faulty_before = faulty(name);
        a = change(s, name);
        // Named by path or number while the array knows it by its name.
        if (a.result != 0 && a.error == ENXIO && device) {
            // Given "/dev/sda1", the first try ends in ENXIO and the second uses "sda1". The
            // earlier flag must be read again, since under the path it was empty.
            name = device->name;
            faulty_before = faulty(name);
            a = change(s, name);
        }
        // name is now the one tried last, so both flags speak of the same member.
        faulty_after = faulty(name);
        // Set inside the callback because entry is handed to this same change_state call.
        entry.answer = mdsim::answer_text(a.result == 0 ? 0 : a.error);
        return a.event;
    }, error, entry);
    // This comes before any look at the answer: a change that was not saved is a failure even if
    // the driver rules accepted it.
    if (!saved) return failure(error);
    const std::string array = "md" + std::to_string(number);
    // An empty optional equals neither true nor false, so a member not found is never newly
    // faulty; nor is one that was faulty before the command.
    const bool newly_faulty = faulty_before == false && faulty_after == true;
    // A raid4/5/6 fails the member past what it can take, and breaks with it.
    if (command == "fail" && a.result != 0 && a.error == EBUSY && newly_faulty)
        return failure(array + ": " + who + ": marked faulty, and the array is broken: " + std::strerror(EBUSY));
    // The driver takes no failure of a multipath array's last path, and says nothing of it.
    if (command == "fail" && a.result == 0 && faulty_before == false && faulty_after == false)
        return failure(array + ": " + who + ": the array cannot take this failure: its last path is never failed");
    // Failing a member that is already faulty ends here with 0 if the answer was a success.
    return a.result == 0 ? 0 : member_change_refused(command, number, who, a, exists);
}

// Follows the course of cmd_member_change with one call to finish_recovery; an error other than
// ENODEV is reported as no recovery under way.
int cmd_finish(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage_error("finish: expected ROOT mdN");
    int number = 0;
    if (!parse_array_argument(args[1], number)) return usage_error("finish: bad array name: " + args[1]);
    std::string problem;
    const std::string root = resolve_machine_with_state(args[0], problem);
    if (root.empty()) return failure(problem);
    mdsim::answer a;
    std::string error;
    mdsim::timeline_entry entry = mdsim::command_entry("finish", number, {args[1]});
    const bool saved = mdsim::change_state(root, [&](mdsim::state& s) {
        a = mdsim::finish_recovery(s, number);
        entry.answer = mdsim::answer_text(a.result == 0 ? 0 : a.error);
        return a.event;
    }, error, entry);
    if (!saved) return failure(error);
    if (a.result == 0) return 0;
    if (a.error == ENODEV) return failure("md" + std::to_string(number) + ": no such array");
    return failure("md" + std::to_string(number) + ": no recovery under way");
}

// Either clears the injected faults or adds one. An addition is written as a scenario line, parsed
// into a state of its own, and its faults are then merged into the machine's state.
int cmd_inject(const std::vector<std::string>& args) {
    if (args.size() < 2) return usage_error("inject: expected ROOT WHAT...");
    std::string problem;
    const std::string root = resolve_machine_with_state(args[0], problem);
    if (root.empty()) return failure(problem);
    std::vector<std::string> words(args.begin() + 1, args.end());
    std::string error;
    // Built from the words as typed, before a device name is replaced by its number; -1 stands
    // where other commands give an array number.
    mdsim::timeline_entry entry = mdsim::command_entry("inject", -1, words);
    // The whole list is compared, so "clear" followed by another word is not taken here and goes
    // to the parser.
    if (words == std::vector<std::string>{"clear"}) {
        const bool saved = mdsim::change_state(root, [](mdsim::state& s) {
            s.request_faults.clear();
            s.read_faults.clear();
            s.mdstat_unreadable = false;
            return false;
        }, error, entry);
        return saved ? 0 : failure(error);
    }
    // A device given by path or name is turned into its number.
    if (words.size() >= 2 && words[0] == "read" && words[1].find(':') == std::string::npos) {
        const auto device = resolve_device_argument(root, words[1]);
        if (!device) return failure(words[1] + ": no block node of the machine");
        // "read /dev/sda1 empty 2" becomes "read 8:1 empty 2" when that node is 8:1; a word that
        // already has a colon is left to the parser.
        words[1] = std::to_string(device->major) + ":" + std::to_string(device->minor);
    }
    // One line of the scenario syntax does the checking.
    std::string line = "inject";
    for (const auto& w : words) line += " " + w;
    const auto parsed = mdsim::parse_scenario(line, "inject", error);
    // The parser's message has the form "inject:1: text". Cutting after the first ": " drops the
    // file and line, which mean nothing for a command line.
    if (!parsed) return usage_error(error.substr(error.find(": ") + 2));
    const bool saved = mdsim::change_state(root, [&](mdsim::state& s) {
        const mdsim::state& add = parsed->driver;
        // New faults go after those already there, which stay in force and keep their order.
        s.request_faults.insert(s.request_faults.end(), add.request_faults.begin(), add.request_faults.end());
        s.read_faults.insert(s.read_faults.end(), add.read_faults.begin(), add.read_faults.end());
        // Or-ed so that adding another kind of fault does not make the status file readable again;
        // in this command only clear does that.
        s.mdstat_unreadable = s.mdstat_unreadable || add.mdstat_unreadable;
        return false;
    }, error, entry);
    return saved ? 0 : failure(error);
}

}  // namespace mdsim::cli
