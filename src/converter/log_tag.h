#pragma once
// Engine log lines carry the application's tag with "/ffmpeg" added, so they can be told
// apart from the application object's own lines in one stream.
#include "base/log.h"

namespace vidmora::converter {

inline constexpr std::string_view kLogTag = "[vidmora/ffmpeg] ";

template <class... Args>
void engineLog(fmt::format_string<Args...> format, Args&&... args) {
    logLine(std::string(kLogTag) + fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vidmora::converter
