// The file and folder dialogs, answered through the keyboard with XTest (xdotool).
#include "window_harness.h"

#include "base/process.h"
#include "shell/bind.h"
#include "shell/testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace vidmora::shell {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;

class Dialogs : public OnXvfb {};

Result<void> xdotool(std::vector<std::string> args) {
    ChildRun run = runChild({.program = "xdotool",
                             .args = std::move(args),
                             .stdoutMode = OutputMode::Capture,
                             .stderrMode = ErrorOutputMode::Capture});
    if (!run.status) return fail(run.status.error().message() + ": " + run.stderrText);
    return ok();
}

// The X window id of the shown window titled `title`, or "" when there is none.
std::string findWindow(const std::string& title) {
    ChildRun found = runChild({.program = "xdotool",
                               .args = {"search", "--onlyvisible", "--name", "^" + title + "$"},
                               .stdoutMode = OutputMode::Capture});
    return found.status ? found.stdoutText.substr(0, found.stdoutText.find('\n')) : "";
}

// Answers the dialog titled `title` from the keyboard: types `path` into its location
// field and confirms, or cancels when `path` is empty. There is no window manager, so the
// dialog is focused by hand (retried: a busy machine may map it late); Return is repeated
// while the dialog stays, because the location field's completion may take the first one.
// A dialog with no starting folder opens on "Recent", where no folder can be chosen, so it
// first goes home (Alt+Home) as a user would; a folder's path loses the "/" completion adds.
void answer(const std::string& title, const std::string& path) {
    std::string id;
    for (int i = 0; i < 100 && id.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        id = findWindow(title);
    }
    ASSERT_FALSE(id.empty()) << "no dialog titled " << title;
    Result<void> focused = fail("not tried");
    for (int i = 0; i < 20 && !focused; ++i) {
        if (i) std::this_thread::sleep_for(250ms);
        focused = xdotool({"windowfocus", "--sync", id, "sleep", "0.3"});
    }
    ASSERT_TRUE(focused) << focused.error().message();
    if (path.empty()) {
        ASSERT_TRUE(xdotool({"key", "Escape"}));
        return;
    }
    ASSERT_TRUE(xdotool({"key", "alt+Home", "sleep", "0.3", "key", "ctrl+l"}));
    ASSERT_TRUE(xdotool({"type", path}));
    if (fs::is_directory(path)) {
        ASSERT_TRUE(xdotool({"sleep", "0.5", "key", "Delete"}));
    }
    for (int i = 0; i < 5 && !findWindow(title).empty(); ++i) {
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(xdotool({"key", "Return"}));
    }
}

TEST_F(Dialogs, GiveTheChosenAbsolutePathOrEmptyOnCancel) {
    fs::path dir = fs::temp_directory_path() / ("shell-dialogs-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "Clip One.MKV") << "x";

    Reports reports;
    std::promise<Context> contextGiven;
    std::shared_future<Context> context = contextGiven.get_future().share();
    Options options;
    options.title = "dialog test";
    options.width = 640;
    options.height = 480;
    options.onStartup = [&](Context ctx) { contextGiven.set_value(std::move(ctx)); };
    options.methods.push_back(bindMethod("pickFile", [&]() -> Result<std::string> {
        return OpenFileDialog(
            context.get(),
            {"Select Video File", {{"Video Files (*.mp4, *.mkv)", "*.mp4;*.mkv"}, {"All Files (*.*)", "*.*"}}});
    }));
    options.methods.push_back(bindMethod("pickFiles", [&]() -> Result<boost::json::value> {
        auto paths = OpenMultipleFilesDialog(context.get(), {"Select Video Files", {{"All Files (*.*)", "*.*"}}});
        if (!paths) return std::unexpected(paths.error());
        boost::json::array out;
        for (auto& p : *paths) out.emplace_back(p);
        return boost::json::value(std::move(out));
    }));
    options.methods.push_back(bindMethod("pickFolder", [&]() -> Result<std::string> {
        return OpenDirectoryDialog(context.get(), "Select Output Folder");
    }));
    std::string file = (dir / "Clip One.MKV").string();

    WindowRun run = runWindow(options, reports, [&] {
        ASSERT_TRUE(evalAndWait(reports, "started", "report('started', true);"));
        // Each pick reports when its promise settles; the dialog is answered meanwhile.
        int picks = 0;
        auto pick = [&](const std::string& method, const std::string& title, const std::string& path) {
            std::string name = "pick" + std::to_string(++picks);
            testing::evaluateScript("vidmora.call('" + method + "').then((p) => report('" + name +
                                    "', p), (e) => report('" + name + "', 'rejected: ' + e));");
            answer(title, path);
            return reports.waitFor(name);
        };
        auto chosen = pick("pickFile", "Select Video File", file);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(*chosen, boost::json::value(file));
        auto cancelled = pick("pickFile", "Select Video File", "");
        ASSERT_TRUE(cancelled);
        EXPECT_EQ(*cancelled, "");
        auto several = pick("pickFiles", "Select Video Files", file);
        ASSERT_TRUE(several);
        EXPECT_EQ(*several, (boost::json::array{boost::json::value(file)}));
        auto none = pick("pickFiles", "Select Video Files", "");
        ASSERT_TRUE(none);
        EXPECT_EQ(*none, boost::json::array{});
        auto chosenFolder = pick("pickFolder", "Select Output Folder", dir.string());
        ASSERT_TRUE(chosenFolder);
        EXPECT_EQ(*chosenFolder, boost::json::value(dir.string()));
        auto cancelledFolder = pick("pickFolder", "Select Output Folder", "");
        ASSERT_TRUE(cancelledFolder);
        EXPECT_EQ(*cancelledFolder, "");
    });
    std::error_code ec;
    fs::remove_all(dir, ec);
    ASSERT_TRUE(run.result) << run.result.error().message();
    ASSERT_TRUE(run.pageReady);
}

}  // namespace
}  // namespace vidmora::shell
