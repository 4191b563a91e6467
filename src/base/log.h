#pragma once
// The one shared logger: every line goes to standard error with the local date and time
// in front ("2006/01/02 15:04:05 "), written in one piece so lines never interleave.
#include <fmt/format.h>

#include <string_view>

namespace vidmora {

void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Debug lines, for following what a peer did: written only when VIDMORA_DEBUG is set (to
// anything but "" or "0") when the first one is asked for, or after setDebugLog(true).
bool debugLogEnabled();
void setDebugLog(bool on);

template <class... Args>
void debugf(fmt::format_string<Args...> format, Args&&... args) {
    if (debugLogEnabled()) logLine(fmt::format(format, std::forward<Args>(args)...));
}

// The stamp put before every line, for a given Unix time in seconds (local time zone).
std::string logTimestamp(long long unixSeconds);

// Tests redirect the logger; production always writes to fd 2.
void setLogFileDescriptor(int fd);

}  // namespace vidmora
