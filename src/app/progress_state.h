#pragma once
// The one record of the running (or last) conversion that the page polls. Process-wide:
// every conversion task and every poll share it.
#include <boost/json/object.hpp>

#include <shared_mutex>
#include <string>

namespace vidmora::app {

struct ProgressSnapshot {
    double progress = 0;
    std::string status;  // "", "converting", "done" or "error"
    std::string error;
};

class ProgressState {
public:
    void reset();                      // 0 / "converting" / ""
    void setProgress(double percent);  // status untouched
    // The end of a conversion. The log line is written while the lock is held so that it
    // never contradicts a snapshot taken after it.
    void finishDone(const std::string& videoPath, const std::string& vttPath);
    void finishError(const std::string& message);
    ProgressSnapshot snapshot() const;

private:
    mutable std::shared_mutex mutex_;
    double progress_ = 0;
    std::string status_;
    std::string errMsg_;
};

ProgressState& processProgressState();

boost::json::object toJson(const ProgressSnapshot& snapshot);

}  // namespace vidmora::app
