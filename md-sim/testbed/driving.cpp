// SPDX-License-Identifier: GPL-2.0-or-later
// Changing a running machine's driver state from outside, as a failing disk
// or an operator would: fail, restore, remove, finish and inject.
#include <cerrno>
#include <cstring>
#include <optional>

#include "machine/behaviours.h"
#include "machine/device_argument.h"
#include "machine/state_store.h"
#include "machine/timeline.h"
#include "model/driver_rules.h"
#include "model/scenario_text.h"
#include "model/state.h"
#include "model/device_behaviours.h"
#include "testbed/machine_access.h"
#include "zelmo-mdsim/testbed.h"

namespace zelmo::mdsim {
namespace {

namespace sim = ::mdsim;

result failed(std::string message) { return {status::failed, std::move(message)}; }
result bad_argument(std::string message) { return {status::bad_argument, std::move(message)}; }

// mdN, or N alone.
bool parse_array_argument(const std::string& text, int& number) {
    return sim::parse_array_name(text.starts_with("md") ? text : "md" + text, number);
}

// Why fail, restore or remove (COMMAND) of WHO in array md<number> was
// refused with answer a.
result member_change_refused(const std::string& command, int number, const std::string& who, const sim::answer& a,
                             bool exists) {
    const std::string array = "md" + std::to_string(number);
    if (a.error == ENODEV) return failed(array + (exists ? ": inactive" : ": no such array"));
    // The driver's SET_DISK_FAULTY refused: the array is broken.
    if (a.error == EBUSY && command == "fail")
        return failed(array + ": " + who + ": the array cannot take this failure: " + std::strerror(EBUSY));
    if (a.error == EBUSY) return failed(array + ": no descriptor number left for " + who);
    if (a.error == EEXIST) return failed(array + ": " + who + " is a member of an array already");
    return failed(array + ": " + who +
                  (command == "restore" ? " is neither a member nor a block node of the machine" : " is no member"));
}

// Why restore of DEVICE (named WHO) into md<number> is refused by its
// behaviour (a dead device), or nothing.
std::optional<std::string> restore_refused_by_behaviour(const std::string& root, int number, const std::string& who,
                                                        const std::optional<sim::member>& device) {
    if (!device) return std::nullopt;
    std::string damage;
    const auto s = sim::load_state(root, damage);
    if (!s || sim::re_add_refusal(*s, device->major, device->minor) == 0) return std::nullopt;
    return "md" + std::to_string(number) + ": " + who + " is dead: no add of it is taken (mdsim behave ROOT " + who +
           " normal first)";
}

// After a restore, what the device's behaviour will do: a flapping device
// fails again.
std::string behaviour_after_restore(const std::string& root, int number, const std::optional<sim::member>& device) {
    if (!device) return {};
    std::string damage;
    const auto s = sim::load_state(root, damage);
    const sim::device_behaviour* b = s ? sim::behaviour_of(*s, device->major, device->minor) : nullptr;
    if (b == nullptr || b->kind != sim::behaviour_kind::flapping || !b->due) return {};
    return "md" + std::to_string(number) + ": " + device->name + " fails again in " + sim::format_duration(b->amount) +
           " (flapping)";
}

// The machine has a driver's state; otherwise why not.
result has_state(const machine& m) {
    if (m.root().empty()) return failed("no machine");
    std::string problem;
    if (!::mdsim::testbed::machine_state(m.root(), m.name(), problem)) return failed(problem);
    return {};
}

// fail, restore or remove, named by COMMAND.
result member_change(const machine& m, const std::string& command, const std::string& array_name,
                     const std::string& who) {
    int number = 0;
    if (!parse_array_argument(array_name, number)) return bad_argument("bad array name: " + array_name);
    if (result r = has_state(m); !r) return r;
    const std::string& root = m.root();
    const auto device = sim::resolve_device_argument(root, who);
    if (command == "restore")
        if (const auto refused = restore_refused_by_behaviour(root, number, who, device)) return failed(*refused);
    const auto change = [&](sim::state& s, const std::string& name) {
        if (command == "fail") return sim::force_fail(s, number, name);
        if (command == "remove") return sim::force_remove(s, number, name);
        return sim::restore_member(s, number, name, device ? &*device : nullptr);
    };
    sim::answer a;
    bool exists = false;
    std::optional<bool> faulty_before, faulty_after;  // of the member named, when the array has it
    std::string error;
    sim::timeline_entry entry = sim::command_entry(command, number, {array_name, who});
    const bool saved = sim::change_state(root, [&](sim::state& s) {
        exists = s.find(number) != nullptr;
        const auto faulty = [&](const std::string& name) -> std::optional<bool> {
            if (const sim::array* array = s.find(number))
                for (const sim::member& m : array->members)
                    if (m.name == name) return m.faulty;
            return std::nullopt;
        };
        std::string name = who;
        faulty_before = faulty(name);
        a = change(s, name);
        // Named by path or number while the array knows it by its name.
        if (a.result != 0 && a.error == ENXIO && device) {
            name = device->name;
            faulty_before = faulty(name);
            a = change(s, name);
        }
        faulty_after = faulty(name);
        entry.answer = sim::answer_text(a.result == 0 ? 0 : a.error);
        return a.event;
    }, error, entry);
    if (!saved) return failed(error);
    const std::string array = "md" + std::to_string(number);
    const bool newly_faulty = faulty_before == false && faulty_after == true;
    // A raid4/5/6 fails the member past what it can take, and breaks with it.
    if (command == "fail" && a.result != 0 && a.error == EBUSY && newly_faulty)
        return failed(array + ": " + who + ": marked faulty, and the array is broken: " + std::strerror(EBUSY));
    // The driver takes no failure of a multipath array's last path, and says nothing of it.
    if (command == "fail" && a.result == 0 && faulty_before == false && faulty_after == false)
        return failed(array + ": " + who + ": the array cannot take this failure: its last path is never failed");
    if (a.result != 0) return member_change_refused(command, number, who, a, exists);
    if (command == "restore") return {status::ok, behaviour_after_restore(root, number, device)};
    return {};
}

}  // namespace

bool is_array_name(const std::string& text) {
    int number = 0;
    return parse_array_argument(text, number);
}

result machine::fail(const std::string& array, const std::string& device) {
    return member_change(*this, "fail", array, device);
}

result machine::restore(const std::string& array, const std::string& device) {
    return member_change(*this, "restore", array, device);
}

result machine::remove(const std::string& array, const std::string& device) {
    return member_change(*this, "remove", array, device);
}

result machine::finish(const std::string& array_name) {
    int number = 0;
    if (!parse_array_argument(array_name, number)) return bad_argument("bad array name: " + array_name);
    if (result r = has_state(*this); !r) return r;
    sim::answer a;
    std::string error;
    sim::timeline_entry entry = sim::command_entry("finish", number, {array_name});
    const bool saved = sim::change_state(root_, [&](sim::state& s) {
        a = sim::finish_recovery(s, number);
        entry.answer = sim::answer_text(a.result == 0 ? 0 : a.error);
        return a.event;
    }, error, entry);
    if (!saved) return failed(error);
    if (a.result == 0) return {};
    if (a.error == ENODEV) return failed("md" + std::to_string(number) + ": no such array");
    return failed("md" + std::to_string(number) + ": no recovery under way");
}

result machine::inject(const std::vector<std::string>& what) {
    if (result r = has_state(*this); !r) return r;
    std::vector<std::string> words = what;
    std::string error;
    sim::timeline_entry entry = sim::command_entry("inject", -1, words);
    if (words == std::vector<std::string>{"clear"}) {
        const bool saved = sim::change_state(root_, [](sim::state& s) {
            s.request_faults.clear();
            s.read_faults.clear();
            s.mdstat_unreadable = false;
            return false;
        }, error, entry);
        return saved ? result{} : failed(error);
    }
    // A device given by path or name is turned into its number.
    if (words.size() >= 2 && words[0] == "read" && words[1].find(':') == std::string::npos) {
        const auto device = sim::resolve_device_argument(root_, words[1]);
        if (!device) return failed(words[1] + ": no block node of the machine");
        words[1] = std::to_string(device->major) + ":" + std::to_string(device->minor);
    }
    // One line of the scenario syntax does the checking.
    std::string line = "inject";
    for (const auto& w : words) line += " " + w;
    const auto parsed = sim::parse_scenario(line, "inject", error);
    if (!parsed) return bad_argument(error.substr(error.find(": ") + 2));
    const bool saved = sim::change_state(root_, [&](sim::state& s) {
        const sim::state& add = parsed->driver;
        s.request_faults.insert(s.request_faults.end(), add.request_faults.begin(), add.request_faults.end());
        s.read_faults.insert(s.read_faults.end(), add.read_faults.begin(), add.read_faults.end());
        s.mdstat_unreadable = s.mdstat_unreadable || add.mdstat_unreadable;
        return false;
    }, error, entry);
    return saved ? result{} : failed(error);
}

}  // namespace zelmo::mdsim
