// The console on POSIX hosts: colours become terminal colour sequences
// (SGR), written only when standard output is a terminal; key presses are
// read from standard input without waiting for a line. Also how the
// configuration file is opened.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "oryn_cfg.hpp"

namespace oryn::console {
namespace {

struct ConsoleState {
    bool terminal = false;
};
ConsoleState console_state;

// Console colour bits (blue 1, green 2, red 4) to the SGR colour number.
constexpr std::array<int, 8> sgr_colour = {0, 4, 2, 6, 1, 5, 3, 7};

int sgr_code(int colour, int normal_base, int bright_base) {
    return ((colour & ORYN_COLOR_BRIGHT) != 0 ? bright_base : normal_base) +
           sgr_colour[static_cast<size_t>(colour & 7)];
}

} // namespace

void open() {
    console_state.terminal = isatty(STDOUT_FILENO) == 1;
}

bool stdout_is_terminal() {
    return console_state.terminal;
}

// A terminal has no readable default; reset (SGR 0) stands for it.
int default_attributes() {
    return ORYN_COLOR_WHITE;
}

void apply_attributes(int attribute) {
    if (!console_state.terminal) return;
    if (attribute == 0) {
        std::fputs("\033[0m", stdout);
        return;
    }
    int fg = sgr_code(attribute & 0x0F, 30, 90);
    int bg = (attribute >> 4) & 0x0F;
    if (bg != 0) {
        std::printf("\033[0;%d;%dm", fg, sgr_code(bg, 40, 100));
    } else {
        std::printf("\033[0;%dm", fg);
    }
}

bool key_pressed() {
    // A terminal delivers single key presses only outside line mode; switch
    // for this one look and back, so the terminal is never left changed.
    termios saved{};
    const bool tty = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        // The keyboard belongs to the foreground job: a background process
        // that changed the mode or read would be stopped (SIGTTOU, SIGTTIN).
        const pid_t foreground = tcgetpgrp(STDIN_FILENO);
        if (foreground != -1 && foreground != getpgrp()) return false;
        termios raw = saved;
        raw.c_lflag &= static_cast<tcflag_t>(~ICANON);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    bool got = false;
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    if (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) != 0) {
        char c;
        got = read(STDIN_FILENO, &c, 1) == 1;
    }
    if (tty) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return got;
}

FILE *open_regular_file(const char *path, size_t max_bytes, const char **problem) {
    // Without O_NONBLOCK, opening a FIFO that has no writer waits for one.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *problem = errno == ENOENT ? "missing" : "unreadable";
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *problem = "not a regular file";
    } else if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
        *problem = "larger than 1 MiB";
    } else if (FILE *file = fdopen(fd, "r")) {
        *problem = nullptr;
        return file;
    } else {
        *problem = "unreadable";
    }
    close(fd);
    return nullptr;
}

} // namespace oryn::console
