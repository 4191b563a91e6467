/*
 * Listens on a TCP port, accepts connections in a background thread and gives each accepted one
 * its own detached thread, while a registry tracks which are busy and which sit idle. The state
 * lives in a Shared object held by shared_ptr, so detached threads can outlast the HttpServer
 * itself. Its mutex guards the registry and the shutdown flags, and its condition variable
 * announces that a connection or the accept loop has ended. The order of use is listen, then
 * serveInBackground, then shutdown. Idle connections are the ones given up, both when descriptors
 * run short and at shutdown; busy ones are left to finish.
 */
#include "server/http_internal.h"

#include "base/file_io.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

// The listener's life: the connection registry, accepting (and making room when descriptors
// run short), serving in the background, and shutdown.

namespace vidmora::server {

// ---- The registry ----

using Shared = HttpServer::Shared;

// Flag and verdict change under one lock, so a connection cannot slip past shutdown: either its
// sweep finds the connection idle and shuts the socket down, or the sweep finds it active and this
// call later returns false. The id must still be registered, since at() throws otherwise.
bool Shared::markIdle(std::uint64_t id) {
    std::lock_guard lock(mu);
    Conn& conn = conns.at(id);
    conn.active = false;
    conn.idleSince = Clock::now();
    return !shuttingDown && !conn.evicted;
}

// False means the socket was already shut down by an eviction or that shutdown has begun, so no
// request may start. After true, the connection is passed over by evictions and by shutdown's
// sweep until markIdle.
bool Shared::markActive(std::uint64_t id) {
    std::lock_guard lock(mu);
    Conn& conn = conns.at(id);
    if (shuttingDown || conn.evicted) return false;
    conn.active = true;
    return true;
}

bool Shared::stopping() {
    std::lock_guard lock(mu);
    return shuttingDown;
}

// Eviction outranks shutdown when both apply, and an empty result means the server did not end the
// connection. Unlike the two marks, this accepts an id that is no longer registered.
std::string_view Shared::serverEndReason(std::uint64_t id) {
    std::lock_guard lock(mu);
    if (auto it = conns.find(id); it != conns.end() && it->second.evicted) return "evicted";
    return shuttingDown ? "shutdown" : "";
}

// The entry goes before the descriptor is closed: the kernel may reuse the number at once, and an
// eviction or shutdown that still found the entry would then hit a stranger's socket. The
// notification wakes shutdown and makeRoomAfterAcceptFailure, which wait for the registry to
// shrink.
void Shared::finish(std::uint64_t id, int fd) {
    {
        std::lock_guard lock(mu);
        conns.erase(id);
    }
    ::close(fd);
    changed.notify_all();
}

// The caller must hold mu. Victims are only marked and their sockets shut down, which ends a
// blocked read; they stay in conns until finish removes them, so the registry does not shrink
// during this call. Returns how many were evicted, which is less than count when fewer are idle.
std::size_t Shared::evictOldestIdleLocked(std::size_t count, std::uint64_t spare) {
    std::vector<std::pair<Clock::time_point, std::uint64_t>> idle;
    for (const auto& [id, conn] : conns)
        if (!conn.active && !conn.evicted && id != spare) idle.emplace_back(conn.idleSince, id);
    count = std::min(count, idle.size());
    // Pairs compare by time first and then by id, so of two connections idle since the same
    // instant the one accepted earlier goes first.
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end());
    for (std::size_t i = 0; i < count; ++i) {
        Conn& conn = conns.at(idle[i].second);
        conn.evicted = true;
        ::shutdown(conn.fd, SHUT_RDWR);
    }
    return count;
}

// ---- Accepting ----

namespace {

void connectionThread(std::shared_ptr<HttpServer::Shared> shared, std::uint64_t id, int fd, Handler handler) {
    // sendfile raises SIGPIPE when the peer has gone; keep it pending on this thread only
    // (it is dropped when the thread ends) and see the EPIPE instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    serveConnection(std::move(shared), id, fd, handler);
}

// Shortages that may pass, for which acceptLoop backs off and retries; an error outside this set
// and its immediate retries ends the loop.
bool temporaryAcceptError(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EAGAIN;
}

// Descriptors kept free for the requests themselves when connections crowd the open-files
// limit.
constexpr std::size_t kDescriptorReserve = 64;

// Keeps the reserve free where the limit allows, and otherwise splits the limit in half: 1024
// gives 960, 100 gives 50. The switch at 128 keeps the subtraction from wrapping around or leaving
// hardly any connections. With no readable or finite limit the cap is never reached.
std::size_t connectionCapFromLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::size_t>::max();
    return limit.rlim_cur > 2 * kDescriptorReserve ? static_cast<std::size_t>(limit.rlim_cur) - kDescriptorReserve
                                                   : static_cast<std::size_t>(limit.rlim_cur) / 2;
}

// Out of descriptors: close the connections idle the longest and give their threads a
// moment to let go. False when there was none to close.
bool makeRoomAfterAcceptFailure(HttpServer::Shared& shared) {
    constexpr std::size_t kBatch = 8;  // a request needs a few descriptors of its own besides its socket
    // A unique_lock, because the wait below must release mu for the evicted threads to get through
    // finish.
    std::unique_lock lock(shared.mu);
    const std::size_t before = shared.conns.size();
    // Ids count upwards one by one, so the largest value stands for "spare none".
    if (shared.evictOldestIdleLocked(kBatch, std::numeric_limits<std::uint64_t>::max()) == 0) return false;
    shared.changed.wait_for(lock, std::chrono::milliseconds(200),
                            [&] { return shared.shuttingDown || shared.conns.size() < before; });
    // True even if the wait timed out: evictions are under way, so the caller tries accept again
    // at once.
    return true;
}

// Once serving has begun, this thread alone closes the listening descriptor; shutdown merely wakes
// it.
void acceptLoop(std::shared_ptr<HttpServer::Shared> shared, Handler handler,
                std::function<void(const Error&)> onServeError) {
    auto delay = std::chrono::milliseconds(0);
    for (;;) {
        int fd = ::accept4(shared->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            // Checked before the error is classified, since the failure that shutdown provokes
            // here is no fault to report.
            if (shared->stopping()) break;
            // These concern a signal or a single incoming connection, not the listening socket, so
            // the next accept can follow at once.
            if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
            if ((err == EMFILE || err == ENFILE) && makeRoomAfterAcceptFailure(*shared)) {
                delay = std::chrono::milliseconds(0);
                continue;
            }
            if (temporaryAcceptError(err)) {
                // Out of descriptors or memory with nothing idle to close: back off and retry
                // rather than give up serving.
                delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(delay * 2, std::chrono::milliseconds(1000));
                // Successive failures wait 5, 10, 20 ms and so on up to 640, then 1000 ms each
                // time; a successful accept or an eviction starts the series over.
                std::this_thread::sleep_for(delay);
                continue;
            }
            if (onServeError) onServeError(Error::wrap("accept: ", Error::fromErrno(err)));
            break;
        }
        delay = std::chrono::milliseconds(0);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        // A peer gone without a word (a tablet asleep, Wi-Fi lost) is probed after this idle
        // time and at this interval, so its connection thread is given back.
        static constexpr int kTcpKeepAliveSeconds = 15;
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kTcpKeepAliveSeconds, sizeof kTcpKeepAliveSeconds);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kTcpKeepAliveSeconds, sizeof kTcpKeepAliveSeconds);
        // Headers and bodies are already joined with MSG_MORE, so Nagle's wait for an ACK only
        // delays the last short segment of an answer.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::uint64_t id;
        {
            std::lock_guard lock(shared->mu);
            // Shutdown's sweep has already run and could not see this connection, so it is closed
            // here instead of being registered.
            if (shared->shuttingDown) {
                ::close(fd);
                break;
            }
            // Registered before its thread starts, so that the thread finds its own entry and
            // shutdown counts it. It starts out as not active, which is why its id is spared in
            // the eviction below.
            id = shared->nextId++;
            shared->conns.emplace(id, HttpServer::Shared::Conn{fd, false});
            if (shared->conns.size() > shared->connectionCap)
                shared->evictOldestIdleLocked(shared->conns.size() - shared->connectionCap, id);
        }
        try {
            std::thread(connectionThread, shared, id, fd, handler).detach();
        } catch (...) {
            // No thread took over the descriptor, so the registration is undone and the socket
            // closed here. The short pause keeps a lack of threads from turning into a busy loop.
            shared->finish(id, fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    {
        std::lock_guard lock(shared->mu);
        ::close(shared->listenFd);
        shared->listenFd = -1;
        // Shutdown waits for this flag as well as for an empty registry, since until it is set
        // another connection could still be added.
        shared->acceptEnded = true;
    }
    shared->changed.notify_all();
}

// ---- The listener ----

std::string listenAddress(std::int64_t port) { return "0.0.0.0:" + std::to_string(port); }

Error listenError(std::int64_t port, std::string_view step, int err) {
    return pathError("listen tcp", listenAddress(port) + ": " + std::string(step), err);
}

}  // namespace

HttpServer::HttpServer(int listenFd, int port, ServerOptions options)
    : shared_(std::make_shared<Shared>(options)), port_(port) {
    shared_->listenFd = listenFd;
}

// A zero limit waits for nothing: busy connections carry on with their own hold on the shared
// state.
HttpServer::~HttpServer() { (void)shutdown(std::chrono::milliseconds(0)); }

Result<std::shared_ptr<HttpServer>> HttpServer::listen(std::int64_t port, ServerOptions options) {
    // Port 0 is allowed and lets the system choose; the number actually bound is read back below.
    if (port < 0 || port > 65535) return fail("listen tcp " + listenAddress(port) + ": invalid port");
    const auto port16 = htons(static_cast<std::uint16_t>(port));
    int on = 1;
    int off = 0;
    // With IPV6_V6ONLY off, this one socket takes IPv4 clients too. The IPv4 branch is used only
    // when no IPv6 socket can be created; a failed bind is reported, not retried there.
    UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd) {
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_any;
        addr.sin6_port = port16;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return fail(listenError(port, "bind", errno));
    } else {
        // No IPv6 on this machine: plain IPv4.
        fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return fail(listenError(port, "socket", errno));
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = port16;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return fail(listenError(port, "bind", errno));
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) return fail(listenError(port, "listen", errno));
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    int actual = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return std::shared_ptr<HttpServer>(new HttpServer(fd.release(), actual, options));
}

void HttpServer::serveInBackground(Handler handler, std::function<void(const Error&)> onServeError) {
    {
        std::lock_guard lock(shared_->mu);
        // Serving starts at most once, and not after shutdown. The flag is set under the lock
        // because shutdown decides by it who closes the listening socket.
        if (shared_->serving || shared_->shuttingDown) return;
        shared_->serving = true;
        shared_->connectionCap = connectionCapFromLimit();
    }
    std::thread(acceptLoop, shared_, std::move(handler), std::move(onServeError)).detach();
}

// Waits up to limit for the accept loop and the connections to end. Busy connections are not
// interrupted; they learn of the shutdown from markIdle. A repeated call returns success at once
// without waiting.
Result<void> HttpServer::shutdown(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mu);
    if (shared_->shuttingDown) return ok();
    shared_->shuttingDown = true;
    if (shared_->serving) {
        ::shutdown(shared_->listenFd, SHUT_RDWR);  // wakes the blocked accept
    } else {
        ::close(shared_->listenFd);
        shared_->listenFd = -1;
        shared_->acceptEnded = true;
    }
    for (const auto& [id, conn] : shared_->conns)
        if (!conn.active) ::shutdown(conn.fd, SHUT_RDWR);
    const bool drained =
        shared_->changed.wait_for(lock, limit, [&] { return shared_->acceptEnded && shared_->conns.empty(); });
    if (drained) return ok();
    return fail(fmt::format("{} connection(s) still busy after {} ms; left to finish on their own",
                            shared_->conns.size(), limit.count()));
}

// Counts idle connections too, and evicted ones until their threads have finished.
std::size_t HttpServer::openConnections() const {
    std::lock_guard lock(shared_->mu);
    return shared_->conns.size();
}

}  // namespace vidmora::server
