// SPDX-License-Identifier: GPL-2.0-or-later
// Whether a translated printf format takes the same arguments as its original,
// so that a catalogue's mistake cannot make a printf call read wrong arguments.
#pragma once

// True when both are valid formats whose arguments agree in number, order
// (positional ones by their numbers) and type, as msgfmt --check-format asks.
bool same_format_arguments(const char* original, const char* translation);
