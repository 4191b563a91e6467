/*
 * Runs conversions one at a time, oldest first, on a worker thread that exists only while there is
 * work. Adding entries starts a worker if none is running; it takes a waiting entry, runs the
 * engine, records the end and repeats until nothing waits. Entries, the summary and the worker
 * flag are guarded by mutex_, which is released while the engine runs. Observer hooks are called
 * one at a time under notifyMutex_, with mutex_ free, so they get copies of items instead of
 * references into the list.
 */
#include "app/conversion_queue.h"

#include "base/path_text.h"
#include "converter/file_names.h"
#include "converter/time_left.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace vidmora::app {

namespace json = boost::json;

namespace {

double secondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Not ended yet: it holds its names.
bool pending(ItemState state) { return state == ItemState::Waiting || state == ItemState::Converting; }

}  // namespace

std::string_view stateName(ItemState state) {
    switch (state) {
        case ItemState::Waiting:
            return "waiting";
        case ItemState::Converting:
            return "converting";
        case ItemState::Done:
            return "done";
        case ItemState::Failed:
            return "failed";
        case ItemState::Cancelled:
            return "cancelled";
    }
    return "failed";
}

json::value toJson(const ConversionItem& item) {
    json::object o;
    o["id"] = item.id;
    o["path"] = item.path;
    o["state"] = stateName(item.state);
    o["progress"] = item.progress;
    o["elapsed_seconds"] = item.elapsedSeconds;
    // The key is present in every row; null tells the page that there is no estimate.
    if (item.remainingSeconds)
        o["remaining_seconds"] = *item.remainingSeconds;
    else
        o["remaining_seconds"] = nullptr;
    o["copied"] = item.copied;
    o["video_path"] = item.videoPath;
    o["vtt_path"] = item.vttPath;
    o["error"] = item.error;
    return o;
}

json::value toJson(const std::vector<ConversionItem>& items) {
    json::array a;
    for (const ConversionItem& item : items) a.push_back(toJson(item));
    return a;
}

// Only the observers get a fallback. The engine, startThread and now are called without a check,
// so the hooks must arrive with those filled in.
ConversionQueue::ConversionQueue(QueueHooks hooks) : hooks_(std::move(hooks)) {
    // Observers are optional; an empty one is a no-op.
    if (!hooks_.started) hooks_.started = [](const ConversionItem&) {};
    if (!hooks_.progressed) hooks_.progressed = [](const ConversionItem&, double) {};
    if (!hooks_.ended) hooks_.ended = [](const ConversionItem&) {};
    if (!hooks_.changed) hooks_.changed = [](const std::vector<ConversionItem>&) {};
    if (!hooks_.idle) hooks_.idle = [](const QueueSummary&) {};
    if (!hooks_.failed) hooks_.failed = [](const ConversionItem&, bool) {};
}

// Copies an entry with its times worked out for `now`. Only a converting item is recomputed; an
// ended one keeps the elapsed time finish() stored. If the estimate made at 10 s was 30 s, then at
// 14 s it shows 30 - (14 - 10) = 26, and at 45 s it stays at 0 instead of going to -5.
ConversionItem ConversionQueue::view(const Entry& e, std::chrono::steady_clock::time_point now) const {
    ConversionItem item = e.item;
    if (item.state != ItemState::Converting) return item;
    item.elapsedSeconds = secondsBetween(e.startedAt, now);
    // The estimate made at the last percentage, counted down since.
    if (auto left = converter::remainingSeconds(e.percentElapsed, item.progress))
        item.remainingSeconds = std::max(0.0, *left - (item.elapsedSeconds - e.percentElapsed));
    return item;
}

// Caller holds mutex_. The same input into another folder is no duplicate, and neither is one
// whose earlier run has ended, so a file can be converted again.
bool ConversionQueue::isDuplicate(const ConversionJob& job) const {
    const std::string input = cleanPath(job.input);
    const std::string outputDir = cleanPath(job.outputDir);
    return std::ranges::any_of(entries_, [&](const Entry& e) {
        return pending(e.item.state) && cleanPath(e.job.input) == input && cleanPath(e.job.outputDir) == outputDir;
    });
}

// Tells whether another pending entry already holds this stem in this folder. An entry's own names
// are skipped, or the second check in runWorker() would find them taken by itself.
bool ConversionQueue::reservedLocked(std::int64_t self, const converter::OutputNames& candidate) const {
    const std::string stem = candidate.stem();
    return std::ranges::any_of(entries_, [&](const Entry& e) {
        return e.item.id != self && pending(e.item.state) && e.job.names.dir == candidate.dir &&
               e.job.names.stem() == stem;
    });
}

// Caller holds mutex_. Exactly one entry is appended whatever happens, which lets callers read the
// outcome from entries_.back(); a refused job is kept as a failed row with its reason.
void ConversionQueue::addLocked(ConversionJob job, std::string_view refusal) {
    Entry e;
    e.item.id = nextId_++;
    e.item.path = job.input;
    if (!refusal.empty()) {
        e.item.state = ItemState::Failed;
        e.item.error = refusal;
        e.job = std::move(job);
        entries_.push_back(std::move(e));
        return;
    }
    // Names are reserved now, before any output file exists: two waiting inputs called clip.mov
    // and clip.avi with the same output folder would otherwise both settle on the same stem.
    auto names = converter::chooseOutputNames(
        job.input, job.outputDir, job.base,
        [this, id = e.item.id](const converter::OutputNames& n) { return reservedLocked(id, n); });
    if (names) {
        job.names = std::move(*names);
    } else {
        e.item.state = ItemState::Failed;
        e.item.error = names.error().message();
    }
    e.job = std::move(job);
    entries_.push_back(std::move(e));
}

// The batch goes in under one lock, and each source is checked against those before it: given the
// same file twice, the first waits and the second becomes a failed row. The ids match the sources
// in number and order.
std::vector<std::int64_t> ConversionQueue::enqueue(std::vector<Source> sources) {
    std::vector<std::int64_t> ids;
    {
        std::lock_guard lock(mutex_);
        for (Source& source : sources) {
            if (auto* rejected = std::get_if<Rejected>(&source)) {
                Entry e;
                e.item.id = nextId_++;
                e.item.path = rejected->path;
                e.item.state = ItemState::Failed;
                e.item.error = rejected->error;
                entries_.push_back(std::move(e));
            } else {
                auto& job = std::get<ConversionJob>(source);
                // Must come before the job is moved into addLocked().
                const bool duplicate = isDuplicate(job);
                addLocked(std::move(job), duplicate ? kDuplicateMessage : "");
            }
            ids.push_back(entries_.back().item.id);
        }
    }
    notifyChanged();
    startIfIdle();
    return ids;
}

// Unlike enqueue(), a refusal is returned to the caller and leaves no row behind.
Result<std::int64_t> ConversionQueue::enqueueOne(ConversionJob job) {
    std::int64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (isDuplicate(job)) return fail(std::string(kDuplicateMessage));
        addLocked(std::move(job));
        // addLocked() has just appended the entry, so the last one is ours to take back; its id
        // stays used.
        if (entries_.back().item.state == ItemState::Failed) {
            std::string error = std::move(entries_.back().item.error);
            entries_.pop_back();
            return fail(std::move(error));
        }
        id = entries_.back().item.id;
    }
    notifyChanged();
    startIfIdle();
    return id;
}

// Caller holds mutex_. Zero means there is nothing to run, so no entry may have that id. Choosing
// an entry and marking it Converting happen under one lock, so cancel() can't erase it in between.
std::int64_t ConversionQueue::takeNextLocked() {
    if (stopping_) return 0;
    auto next = std::ranges::find_if(entries_, [](const Entry& e) { return e.item.state == ItemState::Waiting; });
    if (next == entries_.end()) return 0;
    next->item.state = ItemState::Converting;
    next->startedAt = hooks_.now();
    return next->item.id;
}

// Starts a worker unless one is running. The loop goes round again only when no thread could be
// had; once a thread starts, clearing workerRunning_ and reporting idle are the worker's job.
void ConversionQueue::startIfIdle() {
    std::int64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (workerRunning_) return;
        id = takeNextLocked();
        if (id == 0) return;
        // Set under the same lock as the test above, so two callers can't both start a worker. The
        // summary starts afresh here and covers everything up to the next idle.
        workerRunning_ = true;
        summary_ = {};
    }
    while (id != 0) {
        if (auto started = item(id)) notify([&] { hooks_.started(*started); });
        notifyChanged();
        try {
            hooks_.startThread([this, id] { runWorker(id); });
            return;
        } catch (const std::exception& e) {
            // No thread for the worker: this item ends here, and the next one tries again.
            finish(id, fail("start conversion task: " + std::string(e.what())));
        }
        std::lock_guard lock(mutex_);
        id = takeNextLocked();
        if (id == 0) workerRunning_ = false;
    }
    // Reached only when thread failures have used up all the waiting items; with no worker to do
    // it, idle is reported from here.
    QueueSummary summary;
    {
        std::lock_guard lock(mutex_);
        summary = summary_;
    }
    notify([&] { hooks_.idle(summary); });
}

// The worker's body: `id` is already marked Converting when it comes in, and so is each later one
// taken below.
void ConversionQueue::runWorker(std::int64_t id) {
    while (id != 0) {
        ConversionJob job;
        std::stop_token cancel;
        Result<void> named;
        {
            std::lock_guard lock(mutex_);
            // Used without a check for end(): a converting entry is never erased, as cancel() and
            // cancelAll() remove only entries in other states.
            auto e = std::ranges::find_if(entries_, [id](const Entry& x) { return x.item.id == id; });
            // A file of its name may have appeared while it waited.
            auto names = converter::firstFreeNames(
                e->job.names, [this, id](const converter::OutputNames& n) { return reservedLocked(id, n); });
            if (names)
                e->job.names = std::move(*names);
            else
                named = fail(names.error());
            // Copies, because the engine runs without the lock and entries_ may grow and move its
            // elements meanwhile.
            job = e->job;
            cancel = e->cancel.get_token();
        }
        Result<Converted> result;
        try {
            // With no free name the engine is skipped, but the item still ends through finish()
            // like other failures.
            if (named)
                result = hooks_.engine(cancel, job, [this, id](double percent) { onProgress(id, percent); });
            else
                result = std::unexpected(named.error());
        } catch (const std::exception& e) {
            // Only exhaustion gets here (no memory, no thread for the watcher); unwinding has
            // already killed ffmpeg and removed its files. Escaping this thread would end the
            // whole process.
            result = fail("conversion: " + std::string(e.what()));
        }
        finish(id, result);

        QueueSummary summary;
        {
            std::lock_guard lock(mutex_);
            // Finding nothing and clearing the flag must share one lock. An entry added before it
            // is taken here; one added after it finds the flag clear and gets a new worker. Split
            // in two, an entry could be left waiting with nobody to run it.
            id = takeNextLocked();
            if (id == 0) {
                workerRunning_ = false;
                summary = summary_;
            }
        }
        if (id != 0) {
            if (auto started = item(id)) notify([&] { hooks_.started(*started); });
            notifyChanged();
        } else {
            notify([&] { hooks_.idle(summary); });
        }
    }
}

// Records how a converting item ended, then tells the observers. Success is tested first, so a
// conversion that completes despite a late cancel request counts as done; an error after such a
// request counts as cancelled, whatever its text.
void ConversionQueue::finish(std::int64_t id, const Result<Converted>& result) {
    ConversionItem ended;
    bool more = false;
    {
        std::lock_guard lock(mutex_);
        auto e = std::ranges::find_if(entries_, [id](const Entry& x) { return x.item.id == id; });
        const auto now = hooks_.now();
        e->item.elapsedSeconds = secondsBetween(e->startedAt, now);
        e->item.remainingSeconds.reset();
        if (result) {
            e->item.state = ItemState::Done;
            e->item.progress = 100;
            e->item.copied = result->copied;
            e->item.videoPath = result->files.videoPath;
            e->item.vttPath = result->files.vttPath;
            ++summary_.done;
        } else if (e->cancelRequested) {
            e->item.state = ItemState::Cancelled;
            e->item.error = kCancelledMessage;
            ++summary_.cancelled;
        } else {
            e->item.state = ItemState::Failed;
            e->item.error = result.error().message();
            ++summary_.failed;
        }
        // A finished item is known by the file it made.
        summary_.lastName = converter::lastElement(result ? e->item.videoPath : e->item.path);
        // Describes the last item only: a success after a failure empties it, though
        // summary_.failed still counts the failure.
        summary_.lastError = e->item.state == ItemState::Failed ? e->item.error : "";
        ended = e->item;
        // Tells the failed hook whether other items are still to run.
        more = !stopping_ &&
               std::ranges::any_of(entries_, [](const Entry& x) { return x.item.state == ItemState::Waiting; });
    }
    // Both calls share one turn, so no other notification comes between an item's end and its
    // failure.
    notify([&] {
        hooks_.ended(ended);
        if (ended.state == ItemState::Failed) hooks_.failed(ended, more);
    });
    notifyChanged();
}

// Called by the engine during a run. The moment of the percentage is stored with it because view()
// counts the estimate down from there.
void ConversionQueue::onProgress(std::int64_t id, double percent) {
    ConversionItem now;
    {
        std::lock_guard lock(mutex_);
        auto e = std::ranges::find_if(entries_, [id](const Entry& x) { return x.item.id == id; });
        e->item.progress = percent;
        e->percentElapsed = secondsBetween(e->startedAt, hooks_.now());
        now = e->item;
    }
    notify([&] { hooks_.progressed(now, percent); });
    notifyChanged();
}

// A converting item is only asked to stop; its row stays until finish() records the end. In any
// other state the row is simply removed, so this also clears ended items from the list.
Result<void> ConversionQueue::cancel(std::int64_t id) {
    std::stop_source running;
    bool stop = false;
    {
        std::lock_guard lock(mutex_);
        auto e = std::ranges::find_if(entries_, [id](const Entry& x) { return x.item.id == id; });
        if (e == entries_.end()) return fail("no conversion with id " + std::to_string(id));
        if (e->item.state == ItemState::Converting) {
            e->cancelRequested = true;
            // The copy shares its stop state with the entry's source, so it can be used after the
            // lock is gone. cancelRequested is set first, for finish() to see when the engine
            // returns.
            running = e->cancel;
            stop = true;
        } else {
            entries_.erase(e);
        }
    }
    // Outside the lock: stopping kills ffmpeg on this thread.
    if (stop) running.request_stop();
    notifyChanged();
    return ok();
}

// Drops waiting and ended rows alike; a converting one stays and ends as cancelled through
// finish().
void ConversionQueue::cancelAll() {
    std::vector<std::stop_source> running;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [](const Entry& e) { return e.item.state != ItemState::Converting; });
        for (Entry& e : entries_) {
            e.cancelRequested = true;
            running.push_back(e.cancel);
        }
    }
    for (auto& source : running) source.request_stop();
    notifyChanged();
}

// Shuts the queue down but keeps the rows. With stopping_ set, takeNextLocked() gives nothing more
// and the worker ends after its current item. Waiting items are marked here directly, without the
// ended hook or a place in the summary.
void ConversionQueue::stopAll() {
    std::vector<std::stop_source> running;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (Entry& e : entries_) {
            if (e.item.state == ItemState::Waiting) {
                e.item.state = ItemState::Cancelled;
                e.item.error = kCancelledMessage;
            } else if (e.item.state == ItemState::Converting) {
                e.cancelRequested = true;
                running.push_back(e.cancel);
            }
        }
    }
    for (auto& source : running) source.request_stop();
    notifyChanged();
}

std::vector<ConversionItem> ConversionQueue::items() const {
    std::lock_guard lock(mutex_);
    // One reading of the clock for the whole list, so the rows' times agree with each other.
    const auto now = hooks_.now();
    std::vector<ConversionItem> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(view(e, now));
    return out;
}

// Gives a copy, or nothing if the entry has been removed.
std::optional<ConversionItem> ConversionQueue::item(std::int64_t id) const {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_)
        if (e.item.id == id) return view(e, hooks_.now());
    return std::nullopt;
}

// Already false when the worker's idle hook is called, since the flag is cleared before that.
bool ConversionQueue::busy() const {
    std::lock_guard lock(mutex_);
    return workerRunning_;
}

// Lets one notification through at a time, from whichever thread. Don't call it with mutex_ held:
// notifyChanged() takes mutex_ inside notifyMutex_, and the opposite order could deadlock.
template <class F>
void ConversionQueue::notify(F&& call) {
    std::lock_guard lock(notifyMutex_);
    call();
}

// The list is read inside the notification lock. Read before it, an older list could be delivered
// after a newer one and leave the observer with stale rows.
void ConversionQueue::notifyChanged() {
    std::lock_guard lock(notifyMutex_);
    hooks_.changed(items());
}

}  // namespace vidmora::app
