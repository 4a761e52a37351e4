// SPDX-License-Identifier: GPL-2.0-or-later
#include "terminal.h"

#include <fcntl.h>
#include <slang.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstring>

namespace {

constexpr int guarded_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
// Attributes off, keypad back to local mode, cursor shown, full screen left:
// what newtFinished sends, as terminfo names them.
constexpr const char* reset_capabilities[] = {"me", "ke", "ve", "te"};
constexpr std::size_t reset_size = 256;

// Read by the signal handler, so written before the screen is up or as one
// sig_atomic_t.
int terminal_fd = -1;
termios start_modes{};
char reset_sequence[reset_size];
volatile std::sig_atomic_t reset_length = 0;
volatile std::sig_atomic_t screen_active = 0;

// Only async-signal-safe calls: write, tcsetattr, signal, raise. The signal
// stays blocked until the handler returns, and then ends the program.
extern "C" void restore_and_end(int signal_number) {
    if (screen_active != 0) {
        const ssize_t ignored = write(STDOUT_FILENO, reset_sequence, static_cast<std::size_t>(reset_length));
        (void)ignored;
        tcsetattr(terminal_fd, TCSANOW, &start_modes);
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// The descriptor the screen library reads from, found in the same order.
int find_terminal() {
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) return tty;
    if (isatty(STDERR_FILENO) == 1) return STDERR_FILENO;
    if (isatty(STDIN_FILENO) == 1) return STDIN_FILENO;
    return -1;
}

}  // namespace

int open_terminal() {
    const int fd = find_terminal();
    if (fd < 0) return -1;
    if (tcgetattr(fd, &start_modes) != 0) {
        if (fd > STDERR_FILENO) close(fd);
        return -1;
    }
    terminal_fd = fd;
    return 0;
}

void guard_terminal() {
    struct sigaction action {};
    action.sa_handler = restore_and_end;
    sigemptyset(&action.sa_mask);
    for (int signal_number : guarded_signals) {
        struct sigaction previous {};
        sigaction(signal_number, nullptr, &previous);
        // An ignored hang-up (nohup) stays ignored.
        if (previous.sa_handler == SIG_IGN) continue;
        sigaction(signal_number, &action, nullptr);
    }
}

void set_screen_active(bool active) { screen_active = active ? 1 : 0; }

void note_screen_reset() {
    std::size_t length = 0;
    for (const char* capability : reset_capabilities) {
        const char* sequence = SLtt_tgetstr(const_cast<char*>(capability));
        if (sequence == nullptr) continue;
        for (const char* p = sequence; *p != '\0' && length < reset_size; ++p) {
            // A terminfo delay "$<N>" is for the terminal driver, not the terminal.
            if (p[0] == '$' && p[1] == '<' && std::strchr(p, '>') != nullptr) {
                p = std::strchr(p, '>');
                continue;
            }
            reset_sequence[length++] = *p;
        }
    }
    // The handler reads the sequence only up to the length it sees.
    std::atomic_signal_fence(std::memory_order_release);
    reset_length = static_cast<std::sig_atomic_t>(length);
}
