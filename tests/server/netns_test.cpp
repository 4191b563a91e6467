// The whole announcement path on a network of the test's own: vidmora-serve with avahi-daemon
// in one namespace, a zeroconf player in another, joined by a veth pair. Needs root.
#include "base/process.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <thread>

namespace vidmora::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Ends in a slash, so a script's name can be appended directly.
const std::string kScripts = std::string(VIDMORA_SOURCE_DIR) + "/scripts/netns/";

// Splits each line at its first "=", so "A=b=c" gives A the value "b=c". Lines without one are
// skipped and a repeated key keeps its last value. A file that cannot be read gives an empty map,
// which shows later as an exception from env.at().
std::map<std::string, std::string> readEnvFile(const fs::path& path) {
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Gives the reason to skip, or nothing when the tests can run. The checks go from cheap to costly,
// and the tools are looked up before the probe that runs ip.
std::optional<std::string> missingPrerequisite() {
    if (::geteuid() != 0) return "needs root to create network namespaces";
    for (const char* tool : {"ip", "unshare", "dbus-daemon", "avahi-daemon", "curl"})
        if (!lookPath(tool)) return std::string(tool) + " is not installed";
    if (!fs::exists("/usr/bin/python3")) return "/usr/bin/python3 is not installed";
    // Asks the very interpreter that resolve() runs; another python3 on the PATH might have
    // different modules.
    if (!runChild({"/usr/bin/python3", {"-c", "import zeroconf"}}).status) return "python3-zeroconf is not installed";
    // Root in a container may still be refused namespaces.
    const std::string probe = "vmprobe" + std::to_string(::getpid());
    // Only creating a namespace shows whether it is allowed. The pid in the name keeps test
    // processes running side by side apart, and the probe is deleted at once.
    auto added = runChild({"ip", {"netns", "add", probe}, OutputMode::Discard, ErrorOutputMode::Capture});
    if (!added.status) return "this machine forbids network namespaces: " + added.stderrText;
    runChild({"ip", {"netns", "del", probe}});
    return std::nullopt;
}

// What of the server side's mDNS stack a PrivateNetwork starts with.
enum class Stack { Running, BusOnly, Nothing };

ChildRun runScript(const std::string& name, std::vector<std::string> args) {
    // Errors are merged into stdout, so stdoutText alone is enough to explain a failed script.
    return runChild({kScripts + name, std::move(args), OutputMode::Capture, ErrorOutputMode::IntoStdout});
}

// Namespaces, bus and daemon for one test; torn down (processes stopped by pid, namespaces
// deleted) whatever happens.
class PrivateNetwork {
public:
    // bus is built from the parameter and not from state_, because state_ is declared after it and
    // is not yet initialized at that point. Declare a network before the servers that use it: they
    // are then destroyed, and so stopped, before the namespaces go.
    explicit PrivateNetwork(const fs::path& state, Stack stack = Stack::Running)
        : bus("unix:path=" + (state / "bus.sock").string()), state_(state) {
        // A throwing constructor gets no destructor call: what a half-finished set-up already
        // started (namespaces, the bus daemon) is torn down here.
        try {
            const std::string prefix = "vm" + std::to_string(::getpid());
            auto created = runScript("create-pair", {state.string(), prefix});
            if (!created.status) throw std::runtime_error("create-pair: " + created.stdoutText);
            // Only a successful create-pair leaves the names and addresses to read. SERVER_NS,
            // SERVER_IP, PLAYER_NS and PLAYER_IP are looked up in this map later.
            env = readEnvFile(state / "netns.env");
            // With Stack::Nothing neither line runs, and bus names a socket that does not exist
            // yet.
            if (stack == Stack::Running) run("start-avahi", {state.string()});
            if (stack == Stack::BusOnly) run("start-avahi", {state.string(), "server", "--no-daemon"});
        } catch (...) {
            teardown();
            throw;
        }
    }
    ~PrivateNetwork() { teardown(); }

    // Runs one of the scripts on this network's state; throws with its output on failure.
    void run(const std::string& script, std::vector<std::string> args) const {
        // The state folder is not added here: callers pass it as the first argument themselves.
        auto done = runScript(script, std::move(args));
        if (!done.status) throw std::runtime_error(script + ": " + done.stdoutText);
    }
    const fs::path& state() const { return state_; }

    std::map<std::string, std::string> env;
    std::string bus;  // the server side's, also before it is up

private:
    // Works from the state folder alone, since env is still empty when create-pair fails. The
    // result is dropped because this runs on the way out of a failure or a destructor, where
    // nobody could act on it.
    void teardown() const { (void)runChild({kScripts + "teardown", {state_.string()}}); }
    fs::path state_;
};

// vidmora-serve inside a namespace, its output in a log file.
class ServeProcess {
public:
    // For the usual server on the network's server side. The other constructor takes namespace and
    // bus separately, for a server placed in the player's namespace.
    ServeProcess(const PrivateNetwork& net, const fs::path& home, const fs::path& media, int port, fs::path log)
        : ServeProcess(net.env.at("SERVER_NS"), net.bus, home, media, port, std::move(log)) {}
    ServeProcess(const std::string& ns, const std::string& bus, const fs::path& home, const fs::path& media, int port,
                 fs::path log)
        : log_(std::move(log)) {
        // The script gets the namespace and the log file first, then the command. Through env the
        // server sees the test's own bus and home folder instead of the machine's.
        auto started =
            ChildProcess::start({kScripts + "run-logged",
                                 {ns, log_.string(), "env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus, "HOME=" + home.string(),
                                  VIDMORA_SERVE_BINARY, "--port", std::to_string(port), "--media", media.string()}});
        if (!started) throw std::runtime_error(started.error().message());
        child_.emplace(std::move(*started));
    }
    ~ServeProcess() { stop(); }

    // Searches the whole file on every try, so a line written long ago also counts. Each server
    // therefore needs a log of its own; with a shared one, a wait could be met by its
    // predecessor's output.
    bool logged(const std::string& text, std::chrono::milliseconds limit) const {
        return test::waitFor([&] { return test::readFile(log_).find(text) != std::string::npos; }, limit);
    }
    std::string log() const { return test::readFile(log_); }
    std::size_t count(const std::string& text) const {
        const std::string all = log();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

    // Can be called again: the destructor finds child_ empty after an explicit stop. The log stays
    // readable, so tests can check what the server wrote on its way out.
    void stop() {
        if (!child_) return;
        (void)test::stopChild(*child_, 10s);
        child_.reset();
    }

private:
    fs::path log_;
    // Empty until the start has succeeded and again after stop().
    std::optional<ChildProcess> child_;
};

// Runs the command directly, without a shell, so an address with "?" or "&" needs no quoting.
// Stderr is kept apart so that stdout holds exactly the bytes curl received.
ChildRun inPlayer(const PrivateNetwork& net, std::vector<std::string> command) {
    std::vector<std::string> args{"netns", "exec", net.env.at("PLAYER_NS")};
    args.insert(args.end(), command.begin(), command.end());
    return runChild({"ip", args, OutputMode::Capture, ErrorOutputMode::Capture});
}

// The exit status carries the verdict on what extra asks for, such as a port to expect or the
// absence of the service; stdout holds the details found.
ChildRun resolve(const PrivateNetwork& net, std::vector<std::string> extra) {
    std::vector<std::string> command{
        "/usr/bin/python3", kScripts + "resolve.py", "--bind", net.env.at("PLAYER_IP"), "--timeout", "15"};
    command.insert(command.end(), extra.begin(), extra.end());
    return inPlayer(net, command);
}

// Follows one announcement through its life: found, used for listing and streaming, kept across a
// daemon restart, withdrawn on stop, then made anew on another port. Both servers share one
// network and one media folder.
TEST(NetnsAnnouncement, PlayerFindsListsAndStreamsAcrossDaemonAndServerRestarts) {
    if (auto missing = missingPrerequisite()) GTEST_SKIP() << *missing;
    test::TempDir dir;
    const fs::path media = dir.path() / "media";
    fs::create_directories(media / "Movies");
    const std::string film = test::patternBytes(300000);
    test::writeFile(media / "Movies/film.mp4", film);
    PrivateNetwork net(dir.path() / "net");
    const std::string serverIP = net.env.at("SERVER_IP");

    {
        ServeProcess serve(net, dir.path(), media, 18765, dir.path() / "serve1.log");
        ASSERT_TRUE(serve.logged("[server] mDNS advertised as brenvik-mac._http._tcp.local. (path=/api/files)", 10s))
            << serve.log();
        EXPECT_NE(serve.log().find("[server] running at http://" + serverIP + ":18765"), std::string::npos)
            << serve.log();

        ChildRun found = resolve(net, {"--expect-port", "18765"});
        ASSERT_TRUE(found.status) << found.stdoutText << found.stderrText;
        EXPECT_NE(found.stdoutText.find("\"name\": \"brenvik-mac._http._tcp.local.\""), std::string::npos)
            << found.stdoutText;
        EXPECT_NE(found.stdoutText.find("\"port\": 18765"), std::string::npos) << found.stdoutText;
        EXPECT_NE(found.stdoutText.find("\"txt\": {\"path\": \"/api/files\"}"), std::string::npos) << found.stdoutText;
        EXPECT_NE(found.stdoutText.find("\"" + serverIP + "\""), std::string::npos) << found.stdoutText;

        const std::string base = "http://" + serverIP + ":18765";
        ChildRun listing = inPlayer(net, {"curl", "-sS", "--max-time", "10", base + "/api/files?path=Movies"});
        ASSERT_TRUE(listing.status) << listing.stderrText;
        EXPECT_NE(listing.stdoutText.find("\"id\":\"Movies/film.mp4\""), std::string::npos) << listing.stdoutText;
        ChildRun range = inPlayer(
            net, {"curl", "-sS", "--max-time", "10", "-r", "1000-1999", base + "/api/video?id=Movies/film.mp4"});
        ASSERT_TRUE(range.status) << range.stderrText;
        // Both ends of an HTTP range are included, so 1000-1999 is 1000 bytes. Comparing inside
        // EXPECT_TRUE keeps a mismatch from printing the binary data.
        EXPECT_TRUE(range.stdoutText == film.substr(1000, 1000));
        ChildRun whole = inPlayer(net, {"curl", "-sS", "--max-time", "10", base + "/api/video?id=Movies/film.mp4"});
        EXPECT_TRUE(whole.stdoutText == film);

        // avahi-daemon restarts under the running server: the service comes back on its own.
        auto restarted = runScript("avahi-daemon-up", {(dir.path() / "net").string()});
        ASSERT_TRUE(restarted.status) << restarted.stdoutText;
        ChildRun again = resolve(net, {"--expect-port", "18765"});
        EXPECT_TRUE(again.status) << "not announced again after the daemon restart: " << again.stdoutText;

        // Stopped by hand and not by the destructor, because the checks for the closing log line
        // and for the service's absence have to come after it.
        serve.stop();
        EXPECT_NE(serve.log().find("[server] mDNS stopped"), std::string::npos);
        ChildRun gone = resolve(net, {"--absent"});
        EXPECT_TRUE(gone.status) << "still announced after stop: " << gone.stdoutText;
    }
    {
        // A restart on another port announces that port.
        ServeProcess serve(net, dir.path(), media, 18766, dir.path() / "serve2.log");
        ASSERT_TRUE(serve.logged("[server] mDNS advertised as", 10s)) << serve.log();
        ChildRun found = resolve(net, {"--expect-port", "18766"});
        EXPECT_TRUE(found.status) << found.stdoutText;
        serve.stop();
        EXPECT_TRUE(resolve(net, {"--absent"}).status);
    }
}

// The text "brenvik-mac._http" does not occur in the line for "brenvik-mac #2", so a search for
// this one cannot match a server that was renamed.
const std::string kAdvertised = "[server] mDNS advertised as brenvik-mac._http._tcp.local. (path=/api/files)";
const std::string kNoDaemon = "[server] mDNS registration failed: Daemon not running";

// A machine still booting: the server is up before avahi-daemon (and maybe before the bus).
TEST(NetnsAnnouncement, ADaemonStartedAfterTheServerStillGetsTheService) {
    if (auto missing = missingPrerequisite()) GTEST_SKIP() << *missing;
    struct Case {
        const char* label;
        Stack atStart;
    };
    for (const Case& c : {Case{"bus up, daemon later", Stack::BusOnly}, Case{"bus and daemon later", Stack::Nothing}}) {
        test::TempDir dir;
        fs::create_directories(dir.path() / "media");
        // Built anew in each round. Both rounds use the same pid and so the same namespace prefix,
        // which works only because the first network is torn down at the end of the loop body.
        PrivateNetwork net(dir.path() / "net", c.atStart);
        ServeProcess serve(net, dir.path(), dir.path() / "media", 18765, dir.path() / "serve.log");
        // The failure has to be in the log before the daemon is started; otherwise the server
        // might find a daemon at its first attempt and the late start would go untested.
        ASSERT_TRUE(serve.logged(kNoDaemon, 10s)) << c.label << ": " << serve.log();
        // Leaves time for repeated attempts to show in the log. The count further down requires
        // that the missing daemon was reported just once, however long the wait.
        std::this_thread::sleep_for(5s);
        // With the bus already up, only the daemon is missing; otherwise start-avahi brings up
        // both.
        if (c.atStart == Stack::BusOnly)
            net.run("avahi-daemon-up", {net.state().string()});
        else
            net.run("start-avahi", {net.state().string()});

        ASSERT_TRUE(serve.logged(kAdvertised, 20s)) << c.label << ": " << serve.log();
        ChildRun found = resolve(net, {"--expect-port", "18765"});
        EXPECT_TRUE(found.status) << c.label << ": " << found.stdoutText << found.stderrText;
        EXPECT_EQ(serve.count("Daemon not running"), 1u) << c.label << ": " << serve.log();
        serve.stop();
        EXPECT_NE(serve.log().find("[server] mDNS stopped"), std::string::npos) << c.label;
    }
}

// A second server on the network, with its own avahi-daemon in the player's namespace, finds
// the name taken while probing and is published under Avahi's alternative name.
TEST(NetnsAnnouncement, ASecondServerOnTheNetworkTakesTheAlternativeNameAndSaysSo) {
    if (auto missing = missingPrerequisite()) GTEST_SKIP() << *missing;
    test::TempDir dir;
    fs::create_directories(dir.path() / "media");
    PrivateNetwork net(dir.path() / "net");
    net.run("start-avahi", {net.state().string(), "player"});
    ServeProcess first(net, dir.path(), dir.path() / "media", 18765, dir.path() / "first.log");
    // The first server must hold the name before the second starts, or either of them could end up
    // with the alternative one.
    ASSERT_TRUE(first.logged(kAdvertised, 10s)) << first.log();

    // Uses the player's namespace and that side's own bus, so the two servers talk to different
    // daemons and the clash is settled over the network.
    ServeProcess second(net.env.at("PLAYER_NS"), "unix:path=" + (net.state() / "player/bus.sock").string(), dir.path(),
                        dir.path() / "media", 18766, dir.path() / "second.log");
    ASSERT_TRUE(second.logged("[server] mDNS advertised as brenvik-mac #2._http._tcp.local. (path=/api/files)", 20s))
        << second.log();
    // The second server must not have claimed the plain name at any moment, not even before the
    // rename.
    EXPECT_EQ(second.count(kAdvertised), 0u) << second.log();

    // Both names must resolve, each to its own port: the newcomer's to 18766, and the original
    // still to 18765.
    ChildRun renamed = resolve(net, {"--name", "brenvik-mac #2", "--expect-port", "18766"});
    EXPECT_TRUE(renamed.status) << renamed.stdoutText << renamed.stderrText;
    ChildRun original = resolve(net, {"--expect-port", "18765"});
    EXPECT_TRUE(original.status) << original.stdoutText << original.stderrText;
}

TEST(NetnsAnnouncement, WithoutADaemonTheServerStillServes) {
    if (auto missing = missingPrerequisite()) GTEST_SKIP() << *missing;
    test::TempDir dir;
    fs::create_directories(dir.path() / "media");
    fs::create_directories(dir.path() / "net");
    const std::string prefix = "vn" + std::to_string(::getpid());
    // Namespaces only: no bus, no daemon.
    struct Teardown {
        fs::path state;
        ~Teardown() { (void)runChild({kScripts + "teardown", {state.string()}}); }
    } teardown{dir.path() / "net"};
    ASSERT_TRUE(runChild({kScripts + "create-pair", {(dir.path() / "net").string(), prefix}}).status);
    auto env = readEnvFile(dir.path() / "net/netns.env");
    const fs::path log = dir.path() / "serve.log";
    auto started = ChildProcess::start(
        {kScripts + "run-logged",
         {env.at("SERVER_NS"), log.string(), "env",
          "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir.path() / "no-bus").string(), "HOME=" + dir.path().string(),
          VIDMORA_SERVE_BINARY, "--port", "18765", "--media", (dir.path() / "media").string()}});
    ASSERT_TRUE(started);
    ASSERT_TRUE(
        test::waitFor([&] { return test::readFile(log).find("mDNS registration failed") != std::string::npos; }, 10s))
        << test::readFile(log);
    // The wait matched only the start of the line; this checks the reason as well.
    EXPECT_NE(test::readFile(log).find("[server] mDNS registration failed: Daemon not running"), std::string::npos);
    std::vector<std::string> args{"netns",
                                  "exec",
                                  env.at("PLAYER_NS"),
                                  "curl",
                                  "-sS",
                                  "--max-time",
                                  "10",
                                  "http://" + env.at("SERVER_IP") + ":18765/api/files"};
    ChildRun listing = runChild({"ip", args, OutputMode::Capture});
    EXPECT_TRUE(listing.status);
    // The media folder's own listing has null as parentPath, while a folder directly below it has
    // an empty string. The body ends in a newline, which belongs to the answer.
    EXPECT_EQ(listing.stdoutText, "{\"parentPath\":null,\"folders\":[],\"videos\":[],\"vtts\":[]}\n");
    EXPECT_TRUE(test::stopChild(*started, 10s));
    // Shows that the server handled the signal itself and logged it, and was not simply killed.
    EXPECT_NE(test::readFile(log).find("SIGTERM received"), std::string::npos);
}

}  // namespace
}  // namespace vidmora::server

namespace vidmora::server {
namespace {

TEST(NetnsAnnouncement, AMachineWithOnlyLoopbackNamesLocalhost) {
    if (auto missing = missingPrerequisite()) GTEST_SKIP() << *missing;
    test::TempDir dir;
    const std::string ns = "vl" + std::to_string(::getpid());
    ASSERT_TRUE(runChild({"ip", {"netns", "add", ns}}).status);
    // Comes after the ASSERT on creation, so it deletes only a namespace this test has made, and
    // does so on each later early return.
    struct Remove {
        std::string ns;
        ~Remove() { (void)runChild({"ip", {"netns", "del", ns}}); }
    } remove{ns};
    // In a new namespace even the loopback interface is down.
    ASSERT_TRUE(runChild({"ip", {"-n", ns, "link", "set", "lo", "up"}}).status);
    const fs::path log = dir.path() / "serve.log";
    // No media folder is passed here: the test only looks at the address the server prints.
    auto started = ChildProcess::start(
        {kScripts + "run-logged",
         {ns, log.string(), "env", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir.path() / "no-bus").string(),
          "HOME=" + dir.path().string(), VIDMORA_SERVE_BINARY, "--port", "18765"}});
    ASSERT_TRUE(started);
    // Serves as a sign that start-up has got far enough for the address line to be in the log. A
    // timeout does not end the test, so the child is still stopped below.
    EXPECT_TRUE(
        test::waitFor([&] { return test::readFile(log).find("mDNS registration failed") != std::string::npos; }, 10s));
    EXPECT_NE(test::readFile(log).find("[server] running at http://localhost:18765"), std::string::npos)
        << test::readFile(log);
    EXPECT_TRUE(test::stopChild(*started, 10s));
}

}  // namespace
}  // namespace vidmora::server
