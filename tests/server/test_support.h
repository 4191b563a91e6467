#pragma once
// Shared fixtures for the server tests: a temporary home with the settings file, a running
// server, a loopback HTTP client that can also send raw bytes, and a descriptor count.
#include "base/process.h"
#include "server/config.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <boost/beast/http/fields.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vidmora::server::test {

namespace fs = std::filesystem;

using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Points HOME at a temporary folder (XDG_CONFIG_HOME unset) for the life of the object, so
// the settings file is the test's own.
class TempHome {
public:
    TempHome();
    ~TempHome();
    const fs::path& home() const { return dir_.path(); }
    fs::path settingsFile() const { return dir_.path() / ".config/vidmora/server.json"; }
    void writeSettings(const std::string& text) const;
    void useMediaFolder(const fs::path& folder) const;

private:
    TempDir dir_;
    std::optional<std::string> oldHome_, oldXdg_;
};

// Deterministic content: byte i is (i * 7 + i / 251) & 0xFF.
std::string patternBytes(std::size_t size);

struct Reply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // lower-case names, first value
    std::string body;
    bool closed = false;  // the server closed the connection after this reply
    std::string header(const std::string& name) const;
};

// One client connection to 127.0.0.1:port.
class Client {
public:
    // `from`: the loopback address to connect from ("127.0.0.2"), to look like another host.
    explicit Client(int port, const char* from = nullptr);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    void sendRaw(const std::string& bytes);
    // Reads one reply; `head` for a reply to HEAD (no body follows). Bounded by a 10 s receive
    // timeout; status 0 when nothing (or no complete reply) came.
    Reply read(bool head = false);
    bool peerClosed();  // true when the server has closed (bounded wait)
    int fd() const { return fd_; }

private:
    int fd_;
    std::string pending_;
};

Reply request(int port, const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers = {});
inline Reply get(int port, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return request(port, "GET", target, headers);
}

std::size_t openFdCount();

// Polls until done() or the limit; returns done().
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

// SIGTERM to the child, a bounded wait for it to end (SIGKILL after the limit), then reaps it.
// Returns the child's exit result.
Result<void> stopChild(ChildProcess& child, std::chrono::milliseconds limit);

// A Registrar for tests: records every registration and whether it is still alive.
struct FakeRegistrar {
    struct Entry {
        int port;
        std::vector<std::string> txt;
        std::string instance, type, domain;
        bool alive = true;
    };
    std::shared_ptr<std::vector<Entry>> entries = std::make_shared<std::vector<Entry>>();
    void install();
    static void uninstall();
    std::size_t aliveCount() const;
};

// The real server on a free loopback port, serving <sandbox>/media from a private home, with
// a FakeRegistrar in place of Avahi. fillMedia() lays out the folder before the start.
class RunningServer : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual void fillMedia() {}

    TempHome home;
    TempDir sandbox;
    FakeRegistrar registrar;
    fs::path media;
    int port = 0;
};

}  // namespace vidmora::server::test
