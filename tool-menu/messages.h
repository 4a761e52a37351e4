// SPDX-License-Identifier: GPL-2.0-or-later
// The program's own texts, translated in its default message domain.
#pragma once

#include <libintl.h>

#include <clocale>

#include "format_check.h"

// Marks a text for the catalogue where it is defined (xgettext's keyword);
// translate looks it up where it is shown.
#define N_(text) text

inline const char* translate(const char* message) { return dcgettext(nullptr, message, LC_MESSAGES); }

// For a text handed to printf as its format: a translation that takes other
// arguments than the original would make printf read what was never passed,
// so the original is used instead.
inline const char* translate_format(const char* format) {
    const char* translation = translate(format);
    return same_format_arguments(format, translation) ? translation : format;
}
