#pragma once
// Showing a file in the desktop's file manager.
#include "base/error.h"

#include <string>

namespace vidmora::shell {

// Asks the file manager (org.freedesktop.FileManager1.ShowItems on the session bus) to open
// the file's folder with the file selected; where no file manager answers, opens the folder
// with the desktop's default handler. `path` is absolute.
Result<void> showInFileManager(const std::string& path);

}  // namespace vidmora::shell
