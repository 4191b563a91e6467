#pragma once
// The settings as the endpoints see them: held in memory, process-wide, and read again when
// the settings file changes, so a new media folder counts from the next request without each
// request reading, parsing and creating folders.
#include "server/config.h"

#include <optional>
#include <string>

namespace vidmora::server {

// Serves this folder in place of the saved one for the rest of the process (the stand-alone
// server's --media option); nullopt goes back to the settings file.
void overrideMediaFolder(std::optional<std::string> folder);

// The settings file as LoadConfig would read it now, with any such override. One stat per
// call; the file is read again only when that shows another version (its identity, size,
// modification or change time differ) or the version held is too recent for its times to
// tell a later write apart. A broken file gives the defaults and is logged once per version.
// Nothing is created. Safe from any thread.
Config currentConfig();

}  // namespace vidmora::server
