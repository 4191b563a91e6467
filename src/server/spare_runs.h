#pragma once
// ffmpeg processes started ahead of need, each waiting for its work on standard input. A short
// run taken from here skips ffmpeg's own start, which is most of its time: Debian's ffmpeg
// links some two hundred libraries before it reads an argument. Spares are kept by the
// arguments they were started with, two for each, at most `most` in all (the least recently
// used goes first) and none unused for over a minute. A spare holds its share of nothing but
// memory: it sleeps in a read until it is given work or killed.
//
// A spare dies with the thread that started it (base/process.h); the stream runners that
// start them live as long as the pool.
#include "base/error.h"
#include "base/process.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace vidmora::server {

class SpareRuns {
public:
    // The arguments of a run whose files for later go at paths beginning with `prefix`.
    using ArgsFor = std::function<std::vector<std::string>(const std::string& prefix)>;
    struct Spare {
        ChildProcess child;  // standard input still open; output and errors captured
        std::string prefix;
    };

    // Files for later are named `folder`/.run-N-...: the dot marks them as leftovers that the
    // cache folder clears at the next start.
    SpareRuns(std::string program, std::string folder, std::size_t most, int niceness, std::size_t stderrTailBytes);

    // A spare of this key that is waiting, else one started now.
    Result<Spare> take(const std::string& key, const ArgsFor& argsFor);
    // One started now, for a run that can wait: the spares stay for those that cannot.
    Result<Spare> start(const ArgsFor& argsFor);
    // Starts spares for `key` until two wait.
    void keepSome(const std::string& key, const ArgsFor& argsFor);
    std::size_t waiting() const;

private:
    struct Waiting {
        std::string key;
        Spare spare;
        std::chrono::steady_clock::time_point since;
    };
    std::list<Waiting> dropStaleLocked();

    const std::string program_;
    const std::string folder_;
    const std::size_t most_;
    const int niceness_;
    const std::size_t stderrTailBytes_;
    mutable std::mutex mu_;
    std::list<Waiting> waiting_;  // the most recently started last
    std::uint64_t next_ = 0;
};

}  // namespace vidmora::server
