// Whether a path is a reader's port at all, checked before it is opened: a regular file, a
// directory or /dev/null opens and configures without complaint at the C API (the line
// settings merely fail), and a write then changes a file or goes nowhere.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace karvello {

// Whether the character device `dev` belongs to a serial or pseudo-terminal driver, by the
// kernel's list of terminal drivers: "name /dev/node major minors type" per line, minors "64"
// or "64-111", type "serial", "pty:slave", "system", "console", "pty:master". When the list
// cannot be read (a restricted system, Android), every character device passes.
inline bool IsSerialTerminal(dev_t dev) {
    std::ifstream drivers("/proc/tty/drivers");
    if (!drivers) return true;
    std::string line;
    while (std::getline(drivers, line)) {
        std::istringstream words(line);
        std::string name, node, minors, type;
        unsigned major_number = 0;
        if (!(words >> name >> node >> major_number >> minors >> type)) continue;
        if (type != "serial" && type != "pty:slave") continue;
        const std::size_t dash = minors.find('-');
        const unsigned long lo = std::strtoul(minors.c_str(), nullptr, 10);
        const unsigned long hi =
            dash == std::string::npos ? lo : std::strtoul(minors.c_str() + dash + 1, nullptr, 10);
        if (major(dev) == major_number && minor(dev) >= lo && minor(dev) <= hi) return true;
    }
    return false;
}

// Why `path` is no reader's port, in words that follow "refusing PATH: " (a static text);
// nullptr when it is a serial port or terminal, or does not exist (opening it then says why).
inline const char* NotSerialDevice(const char* path) {
    struct stat st {};
    if (path == nullptr || stat(path, &st) != 0) return nullptr;
    if (S_ISCHR(st.st_mode)) {
        if (IsSerialTerminal(st.st_rdev)) return nullptr;
        return "it is a character device but not a serial port or terminal; it was not opened";
    }
    if (S_ISREG(st.st_mode)) {
        return "it is a regular file, not a serial device; it was not opened and is unchanged";
    }
    if (S_ISDIR(st.st_mode)) {
        return "it is a directory, not a serial device; it was not opened and is unchanged";
    }
    if (S_ISBLK(st.st_mode)) {
        return "it is a block device, not a serial device; it was not opened and is unchanged";
    }
    if (S_ISFIFO(st.st_mode)) {
        return "it is a named pipe, not a serial device; it was not opened and is unchanged";
    }
    if (S_ISSOCK(st.st_mode)) {
        return "it is a socket, not a serial device; it was not opened and is unchanged";
    }
    return "it is no serial device; it was not opened and is unchanged";
}

}  // namespace karvello
