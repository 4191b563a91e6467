#include "server/http_internal.h"

#include "base/file_io.h"
#include "base/percent.h"
#include "base/saturating.h"
#include "server/form.h"
#include "server/http_date.h"

#include <boost/beast/http/status.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

// Requests and responses, and the bytes of an answer on the wire.

namespace vidmora::server {

namespace http = boost::beast::http;

std::string Request::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
}

std::optional<std::string> Request::queryValue(std::string_view key) const { return formValue(rawQuery, key); }

std::int64_t Response::bodyLength() const {
    if (!file) return static_cast<std::int64_t>(body.size());
    std::int64_t total = 0;
    for (const auto& part : parts) {
        if (const auto* text = std::get_if<std::string>(&part))
            total = addSaturated(total, static_cast<std::int64_t>(text->size()));
        else
            total = addSaturated(total, std::get<FileRange>(part).length);
    }
    return total;
}

void writePlainError(Response& response, unsigned status, std::string_view message) {
    response.status = status;
    response.set("Content-Type", "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.body.assign(message);
    response.body += '\n';
    response.file.reset();
    response.parts.clear();
}

namespace {

// `more`: file bytes follow at once, so let the kernel put this text in the same segments.
bool sendAll(int fd, std::string_view data, bool more = false) {
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    int err = 0;
    const bool sent = writeAllWith(data, [&](const char* bytes, std::size_t size) {
                          const ssize_t n = ::send(fd, bytes, size, flags);
                          if (n < 0) err = errno;
                          return n;
                      }).has_value();
    // The connection's end is told by it: a stalled peer from a gone one.
    if (!sent) errno = err;
    return sent;
}

bool sendFileRange(int fd, int fileFd, FileRange range) {
    off_t offset = static_cast<off_t>(range.offset);
    std::int64_t left = range.length;
    while (left > 0) {
        // Moderate pieces: one huge call streams slower on loopback than a run of 2 MiB ones.
        std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 21));
        ssize_t n = ::sendfile(fd, fileFd, &offset, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;  // the file shrank under us: the promised length cannot be kept
        left -= n;
    }
    return true;
}

// Holds a socket's partial segments back while it lives; leaving pushes out what is left.
class CorkedSocket {
public:
    explicit CorkedSocket(int fd) : fd_(fd) { set(1); }
    ~CorkedSocket() {
        const int err = errno;  // a failed send's, for the caller
        set(0);
        errno = err;
    }
    CorkedSocket(const CorkedSocket&) = delete;
    CorkedSocket& operator=(const CorkedSocket&) = delete;

private:
    void set(int on) { ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
    int fd_;
};

bool bodyAllowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

std::string statusLine(unsigned status) {
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
    line.append(reason.data(), reason.size());
    line += "\r\n";
    return line;
}

}  // namespace

bool writeResponse(int fd, const Request* request, Response& response, bool keepAlive, unsigned version) {
    if (response.headers.find("Date") == response.headers.end())
        response.set("Date", httpDate(static_cast<std::int64_t>(std::time(nullptr))));
    if (bodyAllowed(response.status))
        response.set("Content-Length", std::to_string(response.bodyLength()));
    else
        response.headers.erase("Content-Length");
    if (!keepAlive)
        response.set("Connection", "close");
    else if (version == 10)
        response.set("Connection", "keep-alive");

    std::string head = statusLine(response.status);
    for (const auto& field : response.headers) {
        head.append(field.name_string().data(), field.name_string().size());
        head += ": ";
        head.append(field.value().data(), field.value().size());
        head += "\r\n";
    }
    head += "\r\n";

    const bool withBody = bodyAllowed(response.status) && !(request && request->method == "HEAD");
    if (!withBody) return sendAll(fd, head);
    if (!response.file) {
        // A large body (a folder listing) goes out from where it is rather than copied
        // behind the header first.
        if (response.body.size() > 16384) return sendAll(fd, head, true) && sendAll(fd, response.body);
        head += response.body;
        return sendAll(fd, head);
    }
    // Corked, the kernel sends only full segments until the answer ends, as nginx's
    // tcp_nopush does: without it, each sendfile piece ends in a short pushed segment and
    // loopback streaming ran about 15 % slower.
    CorkedSocket cork(fd);
    if (!sendAll(fd, head, !response.parts.empty())) return false;
    for (const auto& part : response.parts) {
        bool sent = std::holds_alternative<std::string>(part)
                        ? sendAll(fd, std::get<std::string>(part), &part != &response.parts.back())
                        : sendFileRange(fd, response.file->get(), std::get<FileRange>(part));
        if (!sent) return false;
    }
    return true;
}

void writeProtocolError(int fd, unsigned status, std::string_view text) {
    Response response;
    response.status = status;
    response.set("Content-Type", "text/plain; charset=utf-8");
    response.body.assign(text);
    writeResponse(fd, nullptr, response, false, 11);
}

bool parseTarget(std::string_view target, Request& request) {
    if (target == "*") {
        request.path = "*";
        return true;
    }
    if (target.empty()) return false;
    if (target.front() != '/') {
        std::size_t scheme = target.find("://");
        if (scheme == std::string_view::npos) return false;
        std::string_view rest = target.substr(scheme + 3);
        std::size_t pathStart = rest.find_first_of("/?");
        target = pathStart == std::string_view::npos ? std::string_view("/") : rest.substr(pathStart);
        if (target.front() == '?') {
            request.rawQuery = std::string(target.substr(1));
            request.path = "/";
            return true;
        }
    }
    std::size_t question = target.find('?');
    auto path = percentDecode(target.substr(0, question));
    if (!path) return false;
    request.path = std::move(*path);
    if (question != std::string_view::npos) request.rawQuery = std::string(target.substr(question + 1));
    return true;
}

}  // namespace vidmora::server
