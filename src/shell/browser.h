#pragma once
// Hands an address to the desktop's default browser, the freedesktop way (GIO's default
// handler for the URI's scheme). Needs no window, so it lives with the windowless parts.
#include "base/error.h"

#include <string>

namespace vidmora::shell {

// Returns once the browser was launched (not loaded); fails when no handler is set up or the
// launch fails, with GIO's reason.
Result<void> OpenInDefaultBrowser(const std::string& uri);

}  // namespace vidmora::shell
