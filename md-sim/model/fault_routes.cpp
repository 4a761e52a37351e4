// SPDX-License-Identifier: GPL-2.0-or-later
#include "model/fault_routes.h"

#include <algorithm>

#include "model/driver_rules.h"

namespace mdsim {

namespace {

// md.c:cmd_match: the word, with at most a newline after it.
bool is_word(std::string_view text, std::string_view word) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    return text == word;
}

}  // namespace

std::vector<unsigned long> requests_of_write(const array& a, bool member, std::string_view attribute,
                                             std::string_view text) {
    if (member && attribute == "state") {
        if (is_word(text, "faulty")) return {set_disk_faulty_request};
        if (is_word(text, "remove")) return {hot_remove_disk_request};
        // mdadm --re-add writes re-add first, and sends ADD_NEW_DISK when the
        // driver refuses it; 0.90's hot add is HOT_ADD_DISK.
        if (is_word(text, "re-add")) return {add_new_disk_request, hot_add_disk_request};
        return {};
    }
    if (member || attribute != "array_state") return {};
    if (is_word(text, "readonly")) return {stop_array_ro_request};
    if ((is_word(text, "active") || is_word(text, "clean")) && a.read_only != read_only_mode::writable)
        return {restart_array_rw_request};
    if (is_word(text, "inactive") || is_word(text, "clear")) return {stop_array_request};
    return {};
}

std::optional<int> take_request_fault(state& s, const std::vector<unsigned long>& requests) {
    const auto f = std::find_if(s.request_faults.begin(), s.request_faults.end(), [&](const request_fault& x) {
        return std::find(requests.begin(), requests.end(), x.request) != requests.end();
    });
    if (f == s.request_faults.end()) return std::nullopt;
    const int error = f->error;
    if (!f->always) s.request_faults.erase(f);
    return error;
}

}  // namespace mdsim
