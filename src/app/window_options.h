#pragma once
// What the entry hands the shell: the window, the carried page, the hook and the methods.
#include "app/app.h"
#include "shell/shell.h"

#include <memory>

namespace vidmora::app {

shell::Options windowOptions(const std::shared_ptr<App>& app);

}  // namespace vidmora::app
