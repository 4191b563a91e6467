#include "shell/runtime.h"

#include "base/log.h"

namespace vidmora::shell {

// An empty context means the start-up hook has not run yet; refusing keeps the process
// alive where stopping it would take every conversion and the media server down with it.

Result<std::string> OpenFileDialog(const Context& ctx, const OpenFileOptions& options) {
    if (!ctx) {
        logLine("[shell] open-file dialog refused: no shell context");
        return fail("open-file dialog: no shell context");
    }
    return ctx.runtime->openFile(options);
}

Result<std::string> OpenDirectoryDialog(const Context& ctx, const std::string& title) {
    if (!ctx) {
        logLine("[shell] folder dialog refused: no shell context");
        return fail("folder dialog: no shell context");
    }
    return ctx.runtime->openFolder(title);
}

Result<std::vector<std::string>> OpenMultipleFilesDialog(const Context& ctx, const OpenFileOptions& options) {
    if (!ctx) {
        logLine("[shell] open-files dialog refused: no shell context");
        return fail("open-files dialog: no shell context");
    }
    return ctx.runtime->openFiles(options);
}

void EventsEmit(const Context& ctx, std::string_view name, const boost::json::value& value) {
    if (!ctx) {
        logf("[shell] event {} dropped: no shell context", name);
        return;
    }
    ctx.runtime->emit(name, value);
}

}  // namespace vidmora::shell
