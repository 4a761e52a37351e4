// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/behave_command.h"

#include <cstdio>

#include "cli/command_line.h"
#include "machine/behaviours.h"
#include "machine/device_argument.h"
#include "machine/state_store.h"
#include "model/device_behaviours.h"

namespace mdsim::cli {
namespace {

constexpr char behave_usage[] = "behave: expected ROOT DEVICE dead|flapping PERIOD|slow DELAY|fail-after COUNT|normal";

// What the behaviour does, after the device's name.
std::string described(const device_behaviour& b) {
    switch (b.kind) {
    case behaviour_kind::dead:
        return "dead: its reads and writes fail, and every add of it is refused";
    case behaviour_kind::flapping:
        return "flapping: it fails " + format_duration(b.amount) + " after each time it joins an array";
    case behaviour_kind::slow:
        return "slow: its reads, writes and requests wait " + format_duration(b.amount);
    case behaviour_kind::fail_after:
        return "fail-after: its read or write number " + std::to_string(b.amount) + " fails";
    }
    return {};
}

}  // namespace

int cmd_behave(const std::vector<std::string>& args) {
    if (args.size() < 3 || args.size() > 4) return usage_error(behave_usage);
    const auto kind = behaviour_from_name(args[2]);
    const bool normal = args[2] == "normal";
    if (!kind && !normal) return usage_error(behave_usage);
    if (args.size() != (normal || kind == behaviour_kind::dead ? 3u : 4u)) return usage_error(behave_usage);
    std::string problem;
    const std::string root = resolve_machine_with_state(args[0], problem);
    if (root.empty()) return failure(problem);
    const auto device = resolve_device_argument(root, args[1]);
    if (!device) return failure(args[1] + ": no block node of the machine");
    std::vector<std::string> words{std::to_string(device->major) + ":" + std::to_string(device->minor), args[2]};
    if (args.size() == 4) words.push_back(args[3]);
    std::optional<device_behaviour> b;
    if (!normal && !(b = parse_behaviour(words, problem))) return usage_error("behave: " + problem);
    behaviour_change change;
    std::string error;
    const bool saved = change_state(root, [&](state& s) {
        if (normal) clear_behaviour(s, device->major, device->minor);
        else change = set_behaviour(s, *b, now_ms());
        // The generation moved with the failures it made.
        return false;
    }, error);
    if (!saved) return failure(error);
    std::printf("%s: %s\n", args[1].c_str(), normal ? "normal" : described(*b).c_str());
    for (const member_failure& m : change.members)
        std::printf("md%d: %s %s\n", m.array, m.name.c_str(),
                    m.failed ? "marked faulty" : "left in sync: the array cannot take its failure");
    if (b && b->kind == behaviour_kind::flapping) {
        std::string damage;
        const auto s = load_state(root, damage);
        for (const array& a : s ? s->arrays : std::vector<array>{})
            for (const member& m : a.members)
                if (m.major == device->major && m.minor == device->minor && !m.faulty && !a.inactive)
                    std::printf("md%d: %s fails in %s\n", a.number, m.name.c_str(), format_duration(b->amount).c_str());
    }
    return 0;
}

std::optional<std::string> restore_refused_by_behaviour(const std::string& root, int number, const std::string& who,
                                                        const std::optional<member>& device) {
    if (!device) return std::nullopt;
    std::string damage;
    const auto s = load_state(root, damage);
    if (!s || re_add_refusal(*s, device->major, device->minor) == 0) return std::nullopt;
    return "md" + std::to_string(number) + ": " + who + " is dead: no add of it is taken (mdsim behave ROOT " + who +
           " normal first)";
}

void say_behaviour_after_restore(const std::string& root, int number, const std::optional<member>& device) {
    if (!device) return;
    std::string damage;
    const auto s = load_state(root, damage);
    const device_behaviour* b = s ? behaviour_of(*s, device->major, device->minor) : nullptr;
    if (b != nullptr && b->kind == behaviour_kind::flapping && b->due)
        std::printf("md%d: %s fails again in %s (flapping)\n", number, device->name.c_str(),
                    format_duration(b->amount).c_str());
}

}  // namespace mdsim::cli
