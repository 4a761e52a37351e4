// The program's own texts, translated in its default message domain.
#pragma once

#include <libintl.h>

#include <clocale>

inline const char* translate(const char* message) { return dcgettext(nullptr, message, LC_MESSAGES); }
