// SPDX-License-Identifier: GPL-2.0-or-later
// The program's own texts, translated in its default message domain.
#pragma once

#include <libintl.h>

#include <clocale>

// Marks a text for the catalogue where it is defined (xgettext's keyword);
// translate looks it up where it is shown.
#define N_(text) text

inline const char* translate(const char* message) { return dcgettext(nullptr, message, LC_MESSAGES); }
