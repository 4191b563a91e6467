/*
 * Guards a percentage, a status word and an error text with one shared mutex, held exclusively by
 * the writers and shared by snapshot, so a poll copies all three from the same moment.
 */
#include "app/progress_state.h"

#include "base/log.h"
#include "base/quote.h"

#include <mutex>

namespace vidmora::app {

void ProgressState::reset() {
    std::unique_lock lock(mutex_);
    progress_ = 0;
    status_ = "converting";
    errMsg_.clear();
}

void ProgressState::setProgress(double percent) {
    std::unique_lock lock(mutex_);
    progress_ = percent;
}

void ProgressState::finishDone(const std::string& videoPath, const std::string& vttPath) {
    std::unique_lock lock(mutex_);
    status_ = "done";
    progress_ = 100;
    logf("[vidmora] conversion done: video={} vtt={}", quote(videoPath), quote(vttPath));
}

// The percentage stays where it stopped: a run that fails at 40 reports 40 with "error".
void ProgressState::finishError(const std::string& message) {
    std::unique_lock lock(mutex_);
    status_ = "error";
    errMsg_ = message;
    logf("[vidmora] conversion failed: {}", message);
}

ProgressSnapshot ProgressState::snapshot() const {
    std::shared_lock lock(mutex_);
    return {progress_, status_, errMsg_};
}

ProgressState& processProgressState() {
    // Built on the first call, which C++ makes thread-safe; later calls return the same object.
    static ProgressState state;
    return state;
}

boost::json::object toJson(const ProgressSnapshot& snapshot) {
    boost::json::object out;
    out["progress"] = snapshot.progress;
    out["status"] = snapshot.status;
    out["error"] = snapshot.error;
    return out;
}

}  // namespace vidmora::app
