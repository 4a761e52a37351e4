// SPDX-License-Identifier: GPL-2.0-or-later
// Every fixed path of the system, in one place.
#pragma once

namespace paths {

inline constexpr char mdstat[] = "/proc/mdstat";
inline constexpr char dev_dir[] = "/dev";
inline constexpr char run_dir[] = "/var/run/zelmo";
inline constexpr char array_node_format[] = "/var/run/zelmo/md%d";
inline constexpr char dropin_dir[] = "/etc/vantor.d";
inline constexpr char locale_dir[] = "/usr/share/locale";

}  // namespace paths
