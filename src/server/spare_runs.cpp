/*
 * Keeps a small pool of started child processes, each waiting on its open standard input, so a run
 * can skip the program's start. take hands over a waiting spare of the same key or starts one, and
 * keepSome refills the pool. Both also move outdated entries out of waiting_, which is ordered by
 * start time. mu_ guards that list and the counter behind the file prefixes; processes are started
 * and killed outside it, so a slow one does not hold up other callers.
 */
#include "server/spare_runs.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace vidmora::server {

namespace {
constexpr auto kUnusedFor = std::chrono::minutes(1);
// Two of a kind: a player's next request often comes before a lone spare's successor has
// finished starting.
constexpr std::ptrdiff_t kPerKey = 2;
}  // namespace

// At least one is kept: with a bound of 0, dropStaleLocked would drop each spare as soon as
// keepSome had added it.
SpareRuns::SpareRuns(std::string program, std::string folder, std::size_t most, int niceness,
                     std::size_t stderrTailBytes)
    : program_(std::move(program)),
      folder_(std::move(folder)),
      most_(std::max<std::size_t>(1, most)),
      niceness_(niceness),
      stderrTailBytes_(stderrTailBytes) {}

Result<SpareRuns::Spare> SpareRuns::start(const ArgsFor& argsFor) {
    std::string prefix;
    {
        // Only the counter needs the lock. Each run gets its own number, .run-0- and then .run-1-,
        // so runs side by side do not share file names.
        std::lock_guard lock(mu_);
        prefix = fmt::format("{}/.run-{}-", folder_, next_++);
    }
    auto child = ChildProcess::start({.program = program_,
                                      .args = argsFor(prefix),
                                      .stdoutMode = OutputMode::Capture,
                                      .stderrMode = ErrorOutputMode::Capture,
                                      .stderrTailBytes = stderrTailBytes_,
                                      .niceness = niceness_,
                                      .inputLater = true});
    if (!child) return fail(child.error());
    return Spare{std::move(*child), std::move(prefix)};
}

// Taken out under the lock, killed after it: a kill waits for the process to be reaped.
std::list<SpareRuns::Waiting> SpareRuns::dropStaleLocked() {
    std::list<Waiting> stale;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        // Taken before the splice, after which `it` belongs to `stale` and would step through the
        // wrong list.
        auto next = std::next(it);
        if (now - it->since > kUnusedFor) stale.splice(stale.end(), waiting_, it);
        it = next;
    }
    while (waiting_.size() > most_) stale.splice(stale.end(), waiting_, waiting_.begin());
    return stale;
}

Result<SpareRuns::Spare> SpareRuns::take(const std::string& key, const ArgsFor& argsFor) {
    // Declared outside the lock's block, so its processes are killed after mu_ is released.
    std::list<Waiting> stale;
    {
        std::lock_guard lock(mu_);
        stale = dropStaleLocked();
        auto it = std::ranges::find(waiting_, key, &Waiting::key);
        if (it != waiting_.end()) {
            Spare spare = std::move(it->spare);
            waiting_.erase(it);
            return spare;
        }
    }
    return start(argsFor);
}

void SpareRuns::keepSome(const std::string& key, const ArgsFor& argsFor) {
    std::ptrdiff_t missing = 0;
    {
        std::lock_guard lock(mu_);
        // Signed, so a surplus gives a negative number and starts nothing.
        missing = kPerKey - std::ranges::count(waiting_, key, &Waiting::key);
    }
    for (; missing > 0; --missing) {
        auto spare = start(argsFor);
        if (!spare) return;  // the next run starts its own, and says why if it cannot
        // Declared before the lock and so destroyed after it: the kills run unlocked.
        std::list<Waiting> stale;
        std::lock_guard lock(mu_);
        waiting_.push_back({key, std::move(*spare), std::chrono::steady_clock::now()});
        stale = dropStaleLocked();
    }
}

std::size_t SpareRuns::waiting() const {
    std::lock_guard lock(mu_);
    return waiting_.size();
}

}  // namespace vidmora::server
