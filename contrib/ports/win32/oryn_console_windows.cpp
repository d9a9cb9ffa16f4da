// The console on Windows: colours are the console's text attributes, set
// only when standard output is a console (not a file or a pipe); key presses
// are console input events, or bytes waiting in a pipe. Also how the
// configuration file is opened.
#include <windows.h>

#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "oryn_cfg.hpp"

namespace oryn::console {
namespace {

struct ConsoleState {
    HANDLE out = INVALID_HANDLE_VALUE;
    bool console = false;
    WORD default_attributes = ORYN_COLOR_WHITE;
};
ConsoleState console_state;

bool pipe_byte_waiting(HANDLE in) {
    DWORD available = 0;
    if (!PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr) || available == 0) {
        return false;
    }
    char c;
    DWORD got = 0;
    return ReadFile(in, &c, 1, &got, nullptr) && got == 1;
}

} // namespace

void open() {
    console_state.out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    console_state.console = console_state.out != INVALID_HANDLE_VALUE &&
                            console_state.out != nullptr &&
                            GetConsoleScreenBufferInfo(console_state.out, &info) != 0;
    if (console_state.console) console_state.default_attributes = info.wAttributes;
}

bool stdout_is_terminal() {
    return console_state.console;
}

int default_attributes() {
    return console_state.default_attributes;
}

void apply_attributes(int attribute) {
    if (!console_state.console) return;
    const WORD value =
        attribute == 0 ? console_state.default_attributes : static_cast<WORD>(attribute);
    SetConsoleTextAttribute(console_state.out, value);
}

bool key_pressed() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == INVALID_HANDLE_VALUE || in == nullptr) return false;
    DWORD waiting = 0;
    if (!GetNumberOfConsoleInputEvents(in, &waiting)) {
        // Not a console: standard input from a pipe.
        return GetFileType(in) == FILE_TYPE_PIPE && pipe_byte_waiting(in);
    }
    if (waiting == 0) return false;
    INPUT_RECORD record;
    DWORD got = 0;
    if (!ReadConsoleInputA(in, &record, 1, &got) || got != 1) return false;
    return record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
           record.Event.KeyEvent.uChar.AsciiChar != 0;
}

FILE *open_regular_file(const char *path, size_t max_bytes, const char **problem) {
    // Look before opening: a directory cannot be opened as a file, and a
    // device name (NUL, CON, COM1) would be opened as the device.
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        *problem = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? "missing"
                                                                                  : "unreadable";
        return nullptr;
    }
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        *problem = "not a regular file";
        return nullptr;
    }
    FILE *file = std::fopen(path, "r");
    if (file == nullptr) {
        *problem = errno == ENOENT ? "missing" : "unreadable";
        return nullptr;
    }
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    struct _stat64 st {};
    if (GetFileType(h) != FILE_TYPE_DISK || _fstat64(_fileno(file), &st) != 0 ||
        (st.st_mode & _S_IFREG) == 0) {
        *problem = "not a regular file";
    } else if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
        *problem = "larger than 1 MiB";
    } else {
        *problem = nullptr;
        return file;
    }
    std::fclose(file);
    return nullptr;
}

} // namespace oryn::console
