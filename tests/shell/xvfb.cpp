/*
 * Starts an Xvfb child process, learns its display number through a pipe and stops it by pid when
 * the owning object is destroyed. sharedXvfb wraps this in one server per program and sets the
 * environment that GTK reads, so it has to be called before GTK opens a display.
 */
#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace vidmora::shell::testsupport {

namespace {

// Polls every 20 ms without blocking. True means the child has been reaped, after which its pid
// must not be signalled again.
bool waitForExit(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

Result<Xvfb> Xvfb::start() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(Error::fromErrno(errno));
    pid_t pid = fork();
    if (pid < 0) return fail(Error::fromErrno(errno));
    if (pid == 0) {
        // The write end must survive exec: Xvfb reports its display number through it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // dup2 clears close-on-exec on the copy, but does nothing if the descriptor is already 3;
        // the fcntl call covers that case.
        dup2(fds[1], 3);
        fcntl(3, F_SETFD, 0);
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24", nullptr);
        // Skips the exit handlers inherited from the parent. The exit also closes the pipe, which
        // ends the parent's read loop.
        _exit(127);
    }
    // Without this the parent would hold a write end itself and see no end of file when the child
    // dies.
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The number may arrive in pieces; the newline marks it as complete. Polling in 200 ms steps
    // lets the deadline be checked while nothing arrives.
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return fail("Xvfb did not report a display within 15 s");
    }
    number.erase(number.find('\n'));
    return Xvfb(pid, ":" + number);
}

Xvfb::~Xvfb() {
    // A moved-from object holds -1, and kill(-1) would signal every process this user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!waitForExit(pid_, std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

Result<const Xvfb*> sharedXvfb() {
    // Initialised once; a failure is kept as well, so later calls return the same error without
    // another attempt.
    static Result<Xvfb> server = [] {
        Result<Xvfb> x = Xvfb::start();
        if (x) {
            setenv("DISPLAY", x->display().c_str(), 1);
            setenv("GDK_BACKEND", "x11", 1);
            setenv("NO_AT_BRIDGE", "1", 1);
            // No session bus here: keep GTK's settings in memory.
            setenv("GSETTINGS_BACKEND", "memory", 1);
            // Dialogs record recent files; keep them out of the user's own list.
            static struct DataHome {
                std::string path;
                DataHome() {
                    char dir[] = "/tmp/shell-tests-data-XXXXXX";
                    if (mkdtemp(dir)) path = dir;
                }
                ~DataHome() {
                    std::error_code ec;
                    if (!path.empty()) std::filesystem::remove_all(path, ec);
                }
            } dataHome;
            if (!dataHome.path.empty()) setenv("XDG_DATA_HOME", dataHome.path.c_str(), 1);
        }
        return x;
    }();
    if (!server) return std::unexpected(server.error());
    return &*server;
}

}  // namespace vidmora::shell::testsupport
