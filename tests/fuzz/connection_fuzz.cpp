// One whole client connection through the real request path (parser, router, endpoints,
// file answers) on a small media folder: whatever the bytes, every answer is well formed.
#include "base/log.h"
#include "check.h"
#include "server/api.h"
#include "server/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

using namespace vidmora;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSecret = "SECRET-BYTES";

std::size_t occurrences(std::string_view text, std::string_view what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

void writeFile(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// media/: clip.mp4 (bytes 0..255 over and over), clip.vtt, Shows/ep1.mkv, a link to the clip,
// and a secret next to the folder that must never be served.
void makeFixture() {
    char pattern[] = "/tmp/vidmora-fuzz-XXXXXX";
    const fs::path home = ::mkdtemp(pattern);
    const fs::path media = home / "media";
    fs::create_directories(media / "Shows");
    std::string clip(4096, '\0');
    for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<char>(i & 0xFF);
    writeFile(media / "clip.mp4", clip);
    writeFile(media / "clip.vtt", "WEBVTT\n\n00:00.000 --> 00:01.000\nhello\n");
    writeFile(media / "Shows/ep1.mkv", "episode");
    writeFile(home / "secret.mp4", std::string(kSecret));
    fs::create_symlink("clip.mp4", media / "link.mp4");
    // The settings file and the poster cache are the fixture's own; the folder override points
    // at the media.
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_CACHE_HOME");
    server::overrideMediaFolder(media.string());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::signal(SIGPIPE, SIG_IGN);
    makeFixture();
    // Log lines from the endpoints would drown the fuzzer's own output.
    setLogFileDescriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;  // the socket buffer takes it whole
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    const int client = pair[0];
    const int serverSide = pair[1];
    int bufferSize = 1 << 20;
    ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    for (std::size_t sent = 0; sent < size;) {
        ssize_t n = ::send(client, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);

    std::string output;
    std::thread reader([&] {
        char chunk[65536];
        for (ssize_t n; (n = ::recv(client, chunk, sizeof chunk, 0)) > 0;) {
            if (output.size() < (1u << 20)) output.append(chunk, static_cast<std::size_t>(n));
        }
    });
    const server::ServerOptions quick{.headerTimeout = std::chrono::seconds(1),
                                      .idleTimeout = std::chrono::seconds(1),
                                      .sendStallTimeout = std::chrono::seconds(5)};
    server::serveStream(serverSide, server::corsMiddleware(server::route), quick);  // closes serverSide
    reader.join();
    ::close(client);

    if (!output.empty()) FUZZ_CHECK(output.starts_with("HTTP/1.1 "));
    // An error may quote the request back, so only secret bytes beyond those the request
    // itself carried are a leak.
    const std::string_view request(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(occurrences(output, kSecret) <= occurrences(request, kSecret));
    return 0;
}
