#pragma once
// The conversions the window was asked for, run one at a time (the encoder already uses
// every core). Each item keeps the output folder and preset choice it was added with. The
// engine and the thread it runs on are handed in, so the queue's rules are tested without
// ffmpeg.
#include "base/error.h"
#include "converter/conversion.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vidmora::app {

enum class ItemState { Waiting, Converting, Done, Failed, Cancelled };
std::string_view stateName(ItemState state);

// What the engine needs for one item, fixed when it was added.
struct ConversionJob {
    std::string input;
    std::string outputDir;
    std::string base;  // the results' name; empty: the source's
    bool useHardware = false;
    // Chosen by the queue when the item is added, checked again when it starts.
    converter::OutputNames names;
};

struct Converted {
    converter::ConvertOutput files;
    bool copied = false;  // the video stream was copied rather than encoded
};

// One row as the page sees it (GetConversions, conversions:changed).
struct ConversionItem {
    std::int64_t id = 0;
    std::string path;
    ItemState state = ItemState::Waiting;
    double progress = 0;
    double elapsedSeconds = 0;
    std::optional<double> remainingSeconds;
    bool copied = false;
    std::string videoPath;
    std::string vttPath;
    std::string error;
};
boost::json::value toJson(const ConversionItem& item);
boost::json::value toJson(const std::vector<ConversionItem>& items);

// How a run of the queue (from busy to idle again) ended, for the notification.
struct QueueSummary {
    int done = 0;
    int failed = 0;
    int cancelled = 0;
    std::string lastName;   // the last item that ended, by file name
    std::string lastError;  // its error when it failed
};

struct QueueHooks {
    // Runs one conversion; `cancel` kills ffmpeg. May throw only on exhaustion.
    std::function<Result<Converted>(std::stop_token cancel, const ConversionJob& job,
                                    const std::function<void(double)>& onProgress)>
        engine;
    // Runs the queue's worker on a thread of its own; throws when no thread can be had.
    std::function<void(std::function<void()>)> startThread;
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

    // Each is called after the change is recorded, outside the queue's lock, and calls
    // never overlap, so they arrive in the order the changes were made.
    std::function<void(const ConversionItem&)> started;
    std::function<void(const ConversionItem&, double percent)> progressed;
    std::function<void(const ConversionItem&)> ended;
    std::function<void(const std::vector<ConversionItem>&)> changed;
    // The last item ended and nothing waits; `more` says whether another item is waiting
    // when an item fails (a failure that ends the queue is told by `idle` alone).
    std::function<void(const QueueSummary&)> idle;
    std::function<void(const ConversionItem&, bool more)> failed;
};

// Added to the queue as it is, already failed (the source is no video, the folder could
// not be made): the row tells the person why.
struct Rejected {
    std::string path;
    std::string error;
};

class ConversionQueue {
public:
    explicit ConversionQueue(QueueHooks hooks);
    ConversionQueue(const ConversionQueue&) = delete;
    ConversionQueue& operator=(const ConversionQueue&) = delete;

    // A job whose source is already waiting or converting into the same folder is added
    // as failed with kDuplicateMessage. Each other job is given its results' names
    // (converter::chooseOutputNames) and holds them until it ends, so no two items share a
    // name. Gives the new items' ids in order.
    using Source = std::variant<ConversionJob, Rejected>;
    std::vector<std::int64_t> enqueue(std::vector<Source> sources);
    // The one-file case: a duplicate is refused without a row.
    Result<std::int64_t> enqueueOne(ConversionJob job);

    // A converting item is stopped (ffmpeg killed, its files removed) and ends "cancelled";
    // a waiting or ended one leaves the list.
    Result<void> cancel(std::int64_t id);
    // Empties the queue: waiting and ended items leave, the running one is cancelled.
    void cancelAll();
    // At quit: the running item is cancelled and every waiting one ends "cancelled"
    // without starting.
    void stopAll();

    std::vector<ConversionItem> items() const;
    std::optional<ConversionItem> item(std::int64_t id) const;
    bool busy() const;

    static constexpr std::string_view kDuplicateMessage = "Already queued for the same output folder";
    static constexpr std::string_view kCancelledMessage = "conversion cancelled";

private:
    struct Entry {
        ConversionItem item;
        ConversionJob job;
        std::stop_source cancel;
        std::chrono::steady_clock::time_point startedAt;
        double percentElapsed = 0;  // the run's seconds at the last percentage
        bool cancelRequested = false;
    };

    ConversionItem view(const Entry& e, std::chrono::steady_clock::time_point now) const;
    bool isDuplicate(const ConversionJob& job) const;
    // Whether an item other than `self` that has not ended holds the stem.
    bool reservedLocked(std::int64_t self, const converter::OutputNames& candidate) const;
    // Adds the job with its names, or as failed with `refusal` (then it holds none).
    void addLocked(ConversionJob job, std::string_view refusal = {});
    // Starts the first waiting item when none runs; caller holds no lock.
    void startIfIdle();
    void runWorker(std::int64_t first);
    // Marks the next waiting item converting; 0 when none is left.
    std::int64_t takeNextLocked();
    void finish(std::int64_t id, const Result<Converted>& result);
    void onProgress(std::int64_t id, double percent);
    template <class F>
    void notify(F&& call);
    void notifyChanged();

    QueueHooks hooks_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::int64_t nextId_ = 1;
    bool workerRunning_ = false;
    bool stopping_ = false;
    QueueSummary summary_;
    // Serialises the hooks so each observer sees the changes in order.
    std::mutex notifyMutex_;
};

}  // namespace vidmora::app
