/*
 * Stands in for the shell: dialogs return answers set by the test, while events and notices are
 * recorded for it to read. One mutex guards the records, since calls may come from other threads,
 * and waitFor sleeps until emit adds the event it wants.
 */
#pragma once
// A shell and back ends that record what the application object asks of them.
#include "app/app.h"
#include "base/json_wire.h"
#include "base/log.h"
#include "support/log_capture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vidmora::testing {

struct RecordedEvent {
    std::string name;
    std::string value;  // wire JSON
    // Progress as it stood when the event was sent, so a test can tell whether the state was
    // updated before the event.
    app::ProgressSnapshot stateAtEmit;
};

class FakeRuntime : public shell::Runtime {
public:
    // The progress object is not owned and must outlive this one. With null, events carry a
    // default snapshot.
    explicit FakeRuntime(app::ProgressState* progress = nullptr) : progress_(progress) {}

    Result<std::string> openFile(const shell::OpenFileOptions& options) override {
        std::lock_guard lock(mutex_);
        // Shared with openFiles, so it holds the options of whichever was called last.
        lastFileOptions = options;
        return dialogAnswer;
    }
    Result<std::string> openFolder(const std::string& title) override {
        std::lock_guard lock(mutex_);
        lastFolderTitle = title;
        return dialogAnswer;
    }
    Result<std::vector<std::string>> openFiles(const shell::OpenFileOptions& options) override {
        std::lock_guard lock(mutex_);
        lastFileOptions = options;
        return filesAnswer;
    }
    bool windowFocused() override { return focused; }
    void notify(const shell::Notice& notice) override {
        std::lock_guard lock(mutex_);
        notices_.push_back(notice.title + ": " + notice.body);
    }
    std::vector<std::string> notices() {
        std::lock_guard lock(mutex_);
        return notices_;
    }

    // Stores the value as text at once, and takes the snapshot with the mutex held.
    void emit(std::string_view name, const boost::json::value& value) override {
        std::lock_guard lock(mutex_);
        events_.push_back(
            {std::string(name), toWireJson(value), progress_ ? progress_->snapshot() : app::ProgressSnapshot{}});
        changed_.notify_all();
    }

    std::vector<RecordedEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits (bounded) until an event of that name arrived.
    bool waitFor(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(10)) {
        // An event that arrived earlier counts and is not used up, so this cannot wait for a
        // second one of the same name.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (auto& e : events_)
                if (e.name == name) return true;
            return false;
        });
    }

    Result<std::string> dialogAnswer = std::string();
    Result<std::vector<std::string>> filesAnswer = std::vector<std::string>{};
    // Atomic because windowFocused reads it without the lock.
    std::atomic<bool> focused{true};
    shell::OpenFileOptions lastFileOptions;
    std::string lastFolderTitle;

private:
    app::ProgressState* progress_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
    std::vector<std::string> notices_;
};

using testsupport::LogCapture;

}  // namespace vidmora::testing
