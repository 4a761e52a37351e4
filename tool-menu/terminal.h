// SPDX-License-Identifier: GPL-2.0-or-later
// The terminal that the menu is drawn on. Its modes as they were at start are
// kept, so that a signal which ends the program while the screen is up still
// leaves the terminal as the program found it.
#pragma once

// Finds the terminal the screen library will draw on (the controlling
// terminal, else standard error or standard input when it is one) and keeps
// its modes. 0, or -1 when there is none.
int open_terminal();

// Catches SIGHUP, SIGINT, SIGQUIT and SIGTERM, those not ignored at start:
// while the screen is up the kept modes are restored and the full-screen mode
// is left; then the program ends by the signal as it would have without the
// handler.
void guard_terminal();

// Whether the screen holds the terminal: from just before newtInit until
// newtSuspend, and from just before newtResume until newtFinished. While a
// tool runs the terminal is the tool's and is not touched.
void set_screen_active(bool active);

// Notes the terminal's sequences that end the full-screen mode; after
// newtInit, which loads the terminal's description.
void note_screen_reset();
