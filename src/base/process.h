#pragma once
// Child processes started from an argument vector, never through a shell. The child gets
// /dev/null as standard input, inherits the environment and working folder, and is killed
// when its stop token fires or when the thread that started it ends: PR_SET_PDEATHSIG follows
// the starting thread, not the process. That thread ends with the process at the latest, so
// no ffmpeg outlives the program; but a ChildProcess must not outlive the thread that started
// it (every caller here starts its child and waits for it on one thread).
#include "base/error.h"

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vidmora {

enum class OutputMode { Discard, Capture };
enum class ErrorOutputMode { Discard, Capture, IntoStdout };

struct ChildOptions {
    std::string program;  // a path, or a bare name looked up on PATH
    std::vector<std::string> args;
    OutputMode stdoutMode = OutputMode::Discard;
    ErrorOutputMode stderrMode = ErrorOutputMode::Discard;
    std::stop_token cancel;  // when stop is requested the child is killed
    // With ErrorOutputMode::Capture: keep only the last this many bytes of standard error
    // (0 keeps all), for chatty children whose last lines are all that matter.
    std::size_t stderrTailBytes = 0;
    // Added to the child's nice value (setpriority): background work that must not slow
    // what people are waiting for.
    int niceness = 0;
    // Standard input is a stream the parent writes once, with giveInput, instead of /dev/null:
    // a child can then be started before what it is to work on is known.
    bool inputLater = false;
};

class ChildProcess {
public:
    // Fails when the program cannot be found or executed; the message names it.
    static Result<ChildProcess> start(ChildOptions options);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();  // a child still running is killed and reaped

    // Waits for the end and for all captured output. Fails with "exit status N" or
    // "signal: killed" (and the like).
    Result<void> wait();

    // With ChildOptions::inputLater: writes `text` to the child's standard input and closes it.
    // Fails when the child has gone.
    Result<void> giveInput(std::string_view text);
    // Kills the child when `cancel` fires, from now on (after start's own token).
    void killOn(const std::stop_token& cancel);

    pid_t pid() const noexcept;
    // Captured output; complete once wait() has returned. With ErrorOutputMode::IntoStdout
    // both streams are in stdoutText().
    const std::string& stdoutText() const noexcept;
    const std::string& stderrText() const noexcept;

    struct State;

private:
    explicit ChildProcess(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

struct ChildRun {
    std::string stdoutText;
    std::string stderrText;
    Result<void> status;
};

// Starts, waits and gives back the output together with the start or exit error.
ChildRun runChild(ChildOptions options);

// The usual command lookup on PATH for a bare name: the first executable regular file.
// A match found through a relative PATH entry (an empty entry means ".") is refused, so a
// program is never picked up from whatever folder the process happens to run in.
Result<std::string> lookPath(std::string_view name);

}  // namespace vidmora
