#pragma once
// Hooks for tests and tools that drive the window Run is showing, from any thread. Each
// posts its work to the main thread and fails when no window is open.
#include "base/error.h"

#include <string>

namespace vidmora::shell::testing {

Result<void> evaluateScript(std::string script);
// The steps a native file drag goes through once GTK has handed over its data.
Result<void> dragOver(int x, int y);
Result<void> dragLeave();
Result<void> dropUriList(int x, int y, std::string uriList);
// As if the user closed the window.
Result<void> closeWindow();

}  // namespace vidmora::shell::testing
