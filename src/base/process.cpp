/*
 * Starts a child with fork and exec, collects its output on reader threads and reports how it
 * ended. start() prepares everything that allocates before the fork, learns through a
 * close-on-exec pipe whether exec worked, then hands pid, threads and stop callbacks to a
 * heap-allocated State. The threads and callbacks hold a raw pointer to that State, which stays
 * valid when the ChildProcess is moved. Waiting reaps the child first, then drops the callbacks
 * and joins the readers, so the captured texts may be read without a lock only after that.
 */
#include "base/process.h"

#include "base/fd_limit.h"
#include "base/file_io.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

// Hand-rolled rather than Boost.Process: killing on cancel must never hit a recycled pid,
// which needs a wait that does not reap (waitid with WNOWAIT); the child also needs a
// parent-death signal and a clean signal mask before exec.

namespace vidmora {

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Turns a wait status into the message of a failed run: exit code 2 gives "exit status 2", and
// SIGKILL gives "signal: killed" because strsignal's text is lower-cased.
std::string exitText(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        std::string name = ::strsignal(WTERMSIG(status));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return "signal: " + name;
    }
    return "exit status unknown";
}

// Reads to the end. With a limit, only the last `limit` bytes are kept; the front is dropped
// once the buffer holds twice that, so trimming costs O(1) per byte read.
void readAll(int fd, std::string& into, std::size_t limit) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            if (limit > 0 && into.size() > 2 * limit) into.erase(0, into.size() - limit);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    // Between trims the buffer may hold up to twice the limit, so the end needs one more cut: with
    // a limit of 1000 and 1500 bytes held, the first 500 go.
    if (limit > 0 && into.size() > limit) into.erase(0, into.size() - limit);
}

}  // namespace

Result<std::string> lookPath(std::string_view name) {
    std::string n(name);
    const char* env = std::getenv("PATH");
    std::string pathVar = env ? env : "";
    size_t start = 0;
    for (;;) {
        size_t end = pathVar.find(':', start);
        std::string dir = pathVar.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry arises from "::", a leading or trailing ":", or an unset PATH, which is
        // searched as one empty entry.
        if (dir.empty()) dir = ".";
        std::string candidate = std::string(dir).append("/").append(n);
        if (isExecutableFile(candidate)) {
            // The search ends at a relative match even if a later absolute entry also holds the
            // program.
            if (dir.front() != '/') {
                return fail("exec: \"" + n + "\": cannot run executable found relative to current directory");
            }
            return candidate;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return fail("exec: \"" + n + "\": executable file not found in $PATH");
}

struct ChildProcess::State {
    pid_t pid = -1;
    std::mutex mutex;  // guards `reaped` against the cancel callback's kill
    bool reaped = false;
    // Empty until the child has been reaped and the readers joined; the destructor takes that as
    // the sign that it still has to kill and wait.
    std::optional<Result<void>> exit;
    // Each is written by its own reader thread until that thread is joined.
    std::string out, err;
    std::thread outReader, errReader;
    std::optional<std::stop_callback<std::function<void()>>> onCancel, onLaterCancel;
    UniqueFd input;  // the parent's end of a later standard input

    void kill() {
        std::lock_guard lock(mutex);
        if (!reaped) ::kill(pid, SIGKILL);
    }

    Result<void> waitForExit() {
        // The result is kept because the pid is gone after the first wait; later calls get the
        // same answer.
        if (exit) return *exit;
        siginfo_t info{};
        // Waits without reaping and without the mutex, so a cancel can still take the lock and
        // kill. The dead child stays a zombie, which keeps its pid from being reused in the
        // meantime.
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
        int status = 0;
        {
            // Reaping and setting the flag form one step for kill(): it sees either a pid that is
            // still this child's or reaped set.
            std::lock_guard lock(mutex);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            reaped = true;
        }
        // Destroying a stop_callback waits for a call running on another thread, and that call
        // needs the mutex, so this must come after the lock is released.
        onCancel.reset();
        onLaterCancel.reset();
        input.reset();
        if (outReader.joinable()) outReader.join();
        if (errReader.joinable()) errReader.join();
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            exit = ok();
        } else {
            exit = fail(exitText(status));
        }
        return *exit;
    }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

// A moved-from object has no state and nothing to end. Otherwise the kill comes before the wait,
// which would else last as long as the child runs.
ChildProcess::~ChildProcess() {
    if (state_ && !state_->exit) {
        state_->kill();
        (void)state_->waitForExit();
    }
}

pid_t ChildProcess::pid() const noexcept { return state_->pid; }
const std::string& ChildProcess::stdoutText() const noexcept { return state_->out; }
const std::string& ChildProcess::stderrText() const noexcept { return state_->err; }
Result<void> ChildProcess::wait() { return state_->waitForExit(); }

// Blocks while the socket buffer is full and the child isn't reading. The parent's end is closed
// on success, so the child sees end of file, and on error too, so a second call fails either way.
Result<void> ChildProcess::giveInput(std::string_view text) {
    if (!state_->input) return fail("standard input was given already");
    while (!text.empty()) {
        // A socket, not a pipe, so a child that has gone is an EPIPE and not a SIGPIPE.
        const ssize_t n = ::send(state_->input.get(), text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            state_->input.reset();
            return fail(Error::wrap("standard input: ", Error::fromErrno(e)));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    state_->input.reset();
    return ok();
}

void ChildProcess::killOn(const std::stop_token& cancel) {
    if (!cancel.stop_possible()) return;
    // Replaces a token given by an earlier killOn, while start's token stays in force. If the stop
    // was already requested, the callback runs right here and kills the child at once.
    state_->onLaterCancel.emplace(cancel, std::function<void()>([s = state_.get()] { s->kill(); }));
}

Result<ChildProcess> ChildProcess::start(ChildOptions options) {
    std::string path = options.program;
    if (path.find('/') == std::string::npos) {
        auto found = lookPath(path);
        if (!found) return fail(found.error());
        path = *found;
    }

    // The pointers refer to path and options.args, which must stay unchanged until exec. The
    // vector is built before the fork because allocating is not async-signal-safe.
    std::vector<char*> argv;
    argv.push_back(path.data());
    for (auto& a : options.args) argv.push_back(a.data());
    argv.push_back(nullptr);

    auto makePipe = [](UniqueFd& r, UniqueFd& w) -> bool {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return false;
        r.reset(p[0]);
        w.reset(p[1]);
        return true;
    };
    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull) return fail(pathError("open", "/dev/null", errno, ReasonCase::AsGiven));
    UniqueFd outR, outW, errR, errW, execR, execW, inParent, inChild;
    if (options.inputLater) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return fail(Error::wrap("socketpair: ", Error::fromErrno(errno)));
        inParent.reset(pair[0]);
        inChild.reset(pair[1]);
    }
    // IntoStdout needs the output pipe even when stdoutMode is Discard; standard output is then
    // captured along with standard error.
    bool captureOut = options.stdoutMode == OutputMode::Capture || options.stderrMode == ErrorOutputMode::IntoStdout;
    bool captureErr = options.stderrMode == ErrorOutputMode::Capture;
    if ((captureOut && !makePipe(outR, outW)) || (captureErr && !makePipe(errR, errW)) || !makePipe(execR, execW)) {
        return fail(Error::wrap("pipe: ", Error::fromErrno(errno)));
    }

    int childOut = captureOut ? outW.get() : devNull.get();
    int childErr = options.stderrMode == ErrorOutputMode::Capture      ? errW.get()
                   : options.stderrMode == ErrorOutputMode::IntoStdout ? outW.get()
                                                                       : devNull.get();
    pid_t parent = ::getpid();
    const int niceness = options.niceness;
    // The child gets the open-files limit the process started with, not the server's raised one.
    std::optional<rlimit> childFileLimit;
    // Only the soft limit is put back and the hard one stays as it is; zero, or a value equal to
    // the current limit, means no change.
    if (std::uint64_t soft = openFileSoftLimitBeforeRaise(); soft != 0) {
        rlimit current{};
        if (::getrlimit(RLIMIT_NOFILE, &current) == 0 && current.rlim_cur != static_cast<rlim_t>(soft))
            childFileLimit = rlimit{static_cast<rlim_t>(soft), current.rlim_max};
    }

    pid_t pid = ::fork();
    if (pid < 0) return fail(Error::wrap("fork: ", Error::fromErrno(errno)));
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before prctl took effect, no death signal will come; the changed
        // parent pid reveals that.
        if (::getppid() != parent) ::_exit(127);
        // A blocked signal mask and ignored signals survive exec, so without this reset the child
        // could be deaf to SIGTERM.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        if (niceness != 0) (void)!::nice(niceness);
        if (childFileLimit) ::setrlimit(RLIMIT_NOFILE, &*childFileLimit);
        ::dup2(options.inputLater ? inChild.get() : devNull.get(), STDIN_FILENO);
        ::dup2(childOut, STDOUT_FILENO);
        ::dup2(childErr, STDERR_FILENO);
        ::execv(path.c_str(), argv.data());
        // execv returns only on failure. Its errno goes up the exec pipe, where the parent is
        // waiting for it.
        int e = errno;
        (void)!::write(execW.get(), &e, sizeof e);
        ::_exit(127);
    }

    // The parent's copies of the write ends must go before any reading: while one is open, the
    // readers and the exec pipe would never see end of file.
    outW.reset();
    errW.reset();
    execW.reset();
    inChild.reset();
    int execErrno = 0;
    ssize_t n;
    while ((n = ::read(execR.get(), &execErrno, sizeof execErrno)) < 0 && errno == EINTR) {}
    // A successful exec closes the pipe and the read gives 0; a whole int means exec failed. No
    // State exists yet to reap the child, so that happens here.
    if (n == static_cast<ssize_t>(sizeof execErrno)) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return fail(pathError("fork/exec", path, execErrno, ReasonCase::AsGiven));
    }

    auto state = std::make_unique<State>();
    state->pid = pid;
    state->input = std::move(inParent);
    // Each pipe gets its own thread, since a child that fills a pipe nobody reads would block and
    // never exit.
    if (outR)
        state->outReader =
            std::thread([fd = std::move(outR), s = state.get()]() mutable { readAll(fd.get(), s->out, 0); });
    if (errR)
        state->errReader =
            std::thread([fd = std::move(errR), s = state.get(), limit = options.stderrTailBytes]() mutable {
                readAll(fd.get(), s->err, limit);
            });
    // Registered once pid and readers are in place, because a token that has already fired runs
    // the kill inside emplace.
    if (options.cancel.stop_possible()) {
        state->onCancel.emplace(options.cancel, std::function<void()>([s = state.get()] { s->kill(); }));
    }
    return ChildProcess(std::move(state));
}

ChildRun runChild(ChildOptions options) {
    auto child = ChildProcess::start(std::move(options));
    if (!child) return {{}, {}, fail(child.error())};
    auto status = child->wait();
    return {child->stdoutText(), child->stderrText(), std::move(status)};
}

}  // namespace vidmora
