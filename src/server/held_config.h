#pragma once
// The settings as the endpoints see them.
#include "server/config.h"

#include <optional>
#include <string>

namespace vidmora::server {

// Serves this folder in place of the saved one for the rest of the process (the stand-alone
// server's --media option); nullopt goes back to the settings file.
void overrideMediaFolder(std::optional<std::string> folder);
// The settings as the endpoints see them: the file, read afresh, with any such override.
Config currentConfig();

}  // namespace vidmora::server
