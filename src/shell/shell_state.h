#pragma once
// What the running window shares between the main thread and the call, hook and emit
// threads. GTK objects are touched on the main thread only; other threads post work there.
#include "shell/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vidmora::shell {

using DialogResult = Result<std::vector<std::string>>;

// A dialog's answer, given once: by the dialog, or by the window closing under it.
class DialogAnswer {
public:
    void give(DialogResult answer);
    DialogResult wait() { return future_.get(); }

private:
    std::promise<DialogResult> promise_;
    std::future<DialogResult> future_ = promise_.get_future();
    std::atomic_flag given_;
};

struct ShellState {
    // Fixed for the whole run.
    std::vector<Method> methods;
    std::span<const Asset> assets;
    std::string assetPrefix;
    std::stop_source stop;
    std::function<std::optional<QuitQuestion>()> quitQuestion;
    std::string desktopEntry;
    std::string iconName;
    std::string title;

    // Main thread only.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool painted = false;
    // A close that was asked about and confirmed, or came from a signal.
    bool closeConfirmed = false;
    GtkWidget* quitDialog = nullptr;

    // Follows the window's is-active property, for readers on any thread.
    std::atomic<bool> focused{false};

    // Set on the main thread once the window is gone; posted work checks it.
    std::atomic<bool> closed{false};

    std::mutex dialogsMutex;
    std::vector<std::shared_ptr<DialogAnswer>> openDialogs;

    // Threads running page calls or the start-up hook. Run waits for them before it returns,
    // so nothing a method or hook captured is used once its caller may have destroyed it.
    std::mutex tasksMutex;
    std::condition_variable tasksEnded;
    int tasksRunning = 0;

    // Work posted to the main thread and not yet run or dropped; Run runs it all before it
    // frees what it touches (the web context, replies still held).
    std::atomic<int> postsPending{0};
};

using StatePtr = std::shared_ptr<ShellState>;

// Counts one thread of page or hook code for as long as it lives (moved into the thread).
class RunningTask {
public:
    explicit RunningTask(StatePtr state);
    RunningTask(RunningTask&& other) noexcept = default;
    RunningTask& operator=(RunningTask&&) = delete;
    RunningTask(const RunningTask&) = delete;
    RunningTask& operator=(const RunningTask&) = delete;
    ~RunningTask();

private:
    StatePtr state_;
};

// Runs `task` on the main thread in any case, also after the window has closed (to release
// what only the main thread may release).
void postToMainThread(const StatePtr& state, std::function<void(ShellState&)> task);

// Runs `task` on the main thread while the window is open; dropped once it has closed.
void postToWindow(const StatePtr& state, std::function<void(ShellState&)> task);

// Runs a script in the page (main thread).
void evaluateInPage(ShellState& state, const std::string& script);

// A file drop after its paths are known: clears the hover marks and hands the paths to the
// page's drop callback when the point lies on a drop target (main thread).
void deliverDrop(ShellState& state, int x, int y, std::string_view uriList);
void deliverDragOver(ShellState& state, int x, int y);
void deliverDragLeave(ShellState& state);

// The Runtime handed to the start-up hook.
std::shared_ptr<Runtime> makeRuntime(const StatePtr& state);

// Takes file drags away from the web view's own handling so their paths reach the page.
void installFileDropTarget(const StatePtr& state);

}  // namespace vidmora::shell
