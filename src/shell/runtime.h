#pragma once
// What the back end sees of the window shell: a context handed to the start-up hook, and
// the few services (dialogs, events) that need it. The GTK/WebKit shell implements
// Runtime; tests of the application object use a fake one.
#include "base/error.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vidmora::shell {

struct FileFilter {
    std::string displayName;  // "Video Files (*.mp4, ...)"
    std::string pattern;      // "*.mp4;*.mkv"
};

struct OpenFileOptions {
    std::string title;
    std::vector<FileFilter> filters;
};

// A desktop notification's text.
struct Notice {
    std::string title;
    std::string body;
};

class Runtime {
public:
    virtual ~Runtime() = default;
    // Both dialogs block the calling thread until the user closes them and give "" on cancel.
    virtual Result<std::string> openFile(const OpenFileOptions& options) = 0;
    virtual Result<std::string> openFolder(const std::string& title) = 0;
    // Several files at once; [] on cancel.
    virtual Result<std::vector<std::string>> openFiles(const OpenFileOptions& options) = 0;
    // Safe from any thread.
    virtual void emit(std::string_view name, const boost::json::value& value) = 0;
    // Whether the window has the keyboard focus, i.e. the person is looking at it.
    virtual bool windowFocused() = 0;
    // A desktop notification; clicking it brings the window forward. Best effort.
    virtual void notify(const Notice& notice) = 0;
};

// Handed to the start-up hook. Empty (no runtime) until then. `stop` is requested when the
// window closes, which kills child processes bound to it.
struct Context {
    std::shared_ptr<Runtime> runtime;
    std::stop_token stop;
    explicit operator bool() const noexcept { return runtime != nullptr; }
};

// These refuse an empty context with a logged error instead of stopping the process.
Result<std::string> OpenFileDialog(const Context& ctx, const OpenFileOptions& options);
Result<std::string> OpenDirectoryDialog(const Context& ctx, const std::string& title);
Result<std::vector<std::string>> OpenMultipleFilesDialog(const Context& ctx, const OpenFileOptions& options);
void EventsEmit(const Context& ctx, std::string_view name, const boost::json::value& value);

// One method the page can call: arguments arrive as a JSON array; a value resolves the
// page's promise, an error rejects it with the message as plain text.
struct Method {
    std::string name;
    std::function<Result<boost::json::value>(const boost::json::array& args)> call;
    // For methods whose only result is an error: success resolves the promise with no value.
    bool noValue = false;
};

}  // namespace vidmora::shell
