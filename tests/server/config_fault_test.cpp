// The settings file under faults: odd files at its path, kills in the middle of a save, a full
// file system, and requests that read it while it is being saved.
#include "server/config.h"
#include "server/mdns.h"
#include "server/server.h"

#include "base/process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

namespace vidmora::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::LogCapture;
using test::TempHome;

// A FIFO, device or socket at the settings path must never block the reader. Should the
// read block all the same, a writer opened here releases it so the test fails instead of
// hanging.
Config loadWithin(std::chrono::milliseconds limit, const fs::path& settings, bool& finished) {
    // done is set after config is written, and config is returned only after join, so the two
    // threads never touch it at once.
    std::atomic<bool> done{false};
    Config config;
    std::thread reader([&] {
        config = LoadConfig();
        done = true;
    });
    finished = test::waitFor([&] { return done.load(); }, limit);
    if (!finished) {
        // O_NONBLOCK keeps this open from hanging in turn: on a FIFO that nobody is reading it
        // fails at once. If LoadConfig is stuck on the FIFO, the open gives it a writer and the
        // close gives it end of file, so join can return.
        int fd = ::open(settings.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    reader.join();
    return config;
}

// Binds a unix socket at the path; closed (the file stays) on destruction.
struct SocketFile {
    explicit SocketFile(const fs::path& path) : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path must fit sun_path together with its ending zero; snprintf cuts a longer one
        // short, and the socket would then be bound at another path.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~SocketFile() { ::close(fd); }
    int fd;
    bool bound = false;
};

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this function, and
// the caller carries on.
void makeSparseFile(const fs::path& path, off_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so the file reports its full size but takes up next to
    // no disk space.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

enum class Odd { Fifo, Folder, Huge, Socket, Device };

struct OddCase {
    const char* label;
    Odd kind;
    // The first test expects the log line to end with this, and the server test looks for it right
    // after the settings path.
    const char* logged;  // what the load line says after the path
};

const OddCase kOddFiles[] = {
    {"fifo", Odd::Fifo, ": not a regular file"},
    {"folder", Odd::Folder, ": is a directory"},
    {"100 MB file", Odd::Huge, ": larger than the 1048576 bytes allowed"},
    {"socket", Odd::Socket, ": no such device or address"},  // open() refuses sockets itself
    {"link to a device", Odd::Device, ": not a regular file"},
};

// Puts the odd file at the settings path; the returned object keeps a socket bound.
std::unique_ptr<SocketFile> makeOdd(Odd kind, const fs::path& settings) {
    // mkfifo, bind and symlink do not create missing parent folders, so the folder has to exist
    // before any of the cases run.
    fs::create_directories(settings.parent_path());
    switch (kind) {
        case Odd::Fifo:
            EXPECT_EQ(::mkfifo(settings.c_str(), 0644), 0);
            break;
        case Odd::Folder:
            fs::create_directory(settings);
            break;
        case Odd::Huge:
            // 100 << 20 is 104857600 bytes, a hundred times the 1048576 allowed.
            makeSparseFile(settings, 100 << 20);
            break;
        case Odd::Socket: {
            // Held by pointer so that ownership moves to the caller and the descriptor is closed
            // once, when the caller lets go of it.
            auto socket = std::make_unique<SocketFile>(settings);
            EXPECT_TRUE(socket->bound);
            return socket;
        }
        case Odd::Device:
            // /dev/zero never reaches end of file, so a reader that simply read to the end would
            // not stop. The link also shows that the check applies to what the path leads to, not
            // to the link.
            fs::create_symlink("/dev/zero", settings);
            break;
    }
    return nullptr;
}

TEST(SettingsFaults, OddFilesAtTheSettingsPathGiveDefaultsAtOnceWithOneLogLine) {
    for (const auto& c : kOddFiles) {
        TempHome home;
        auto keep = makeOdd(c.kind, home.settingsFile());
        // A new capture for each case, started after the odd file is made, so the count of one
        // below covers this load alone.
        LogCapture log;
        bool finished = false;
        Config config = loadWithin(10s, home.settingsFile(), finished);
        EXPECT_TRUE(finished) << c.label << ": the read blocked";
        EXPECT_EQ(config.Port, kDefaultPort) << c.label;
        EXPECT_EQ(config.MediaFolder, "") << c.label;
        auto lines = log.lines();
        // Has to be an ASSERT: lines[0] below would be out of range if nothing had been logged.
        ASSERT_EQ(lines.size(), 1u) << c.label << ": " << log.text();
        EXPECT_TRUE(lines[0].starts_with("[server] load config: ")) << c.label << ": " << lines[0];
        EXPECT_TRUE(lines[0].ends_with(home.settingsFile().string() + c.logged)) << c.label << ": " << lines[0];
    }
}

TEST(SettingsFaults, AFileOfExactlyTheLimitIsStillRead) {
    TempHome home;
    std::string text = R"({"port": 9100, "media_folder": "/m"})";
    // JSON allows spaces after the closing brace, so the padding brings the file to exactly
    // kMaxConfigBytes without changing what it says.
    text.append(kMaxConfigBytes - text.size(), ' ');
    home.writeSettings(text);
    LogCapture log;
    EXPECT_EQ(LoadConfig().Port, 9100);
    EXPECT_EQ(log.text(), "");
    // One byte over the limit, with the same valid JSON in front, so size alone is what makes this
    // load fall back to the defaults.
    home.writeSettings(text + " ");
    EXPECT_EQ(LoadConfig().Port, kDefaultPort);
    EXPECT_EQ(log.lines().size(), 1u);
}

// ---- the stand-alone server with odd settings ----

long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // A line looks like "VmRSS:     5120 kB". stol skips the blanks and stops at the unit, giving
    // 5120. The result is -1 if the file cannot be opened or lacks the field.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// vidmora-serve on a free port with no D-Bus reachable, its standard error in a log file.
class ServeChild {
public:
    ServeChild(const fs::path& home, const fs::path& media, fs::path log) : log_(std::move(log)) {
        // exec replaces the shell with env, and env then becomes the server, so pid() is the
        // server's own and memory readings and the stop reach it rather than a shell. The paths go
        // into the command unquoted and so must not contain spaces or shell characters.
        const std::string command =
            "exec env HOME=" + home.string() + " DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home / "no-bus").string() +
            " " + VIDMORA_SERVE_BINARY + " --port 0 --media " + media.string() + " 2>" + log_.string();
        auto started = ChildProcess::start({"/bin/sh", {"-c", command}});
        // Throwing here means a constructed object always has a child, which pid() relies on.
        if (!started) throw std::runtime_error(started.error().message());
        child_.emplace(std::move(*started));
    }
    ~ServeChild() {
        if (child_) (void)test::stopChild(*child_, 10s);
    }
    // The port from the "running at" line; 0 when it did not come in time.
    int waitForPort() const {
        std::string text;
        // The predicate stores the log it searched, so the port is parsed from the same text that
        // matched.
        if (!test::waitFor([&] { return (text = log()).find("[server] running at http://") != std::string::npos; },
                           30s))
            return 0;
        auto at = text.find("[server] running at http://");
        return std::stoi(text.substr(text.find(':', at + 27) + 1));
    }
    std::string log() const { return test::readFile(log_); }
    pid_t pid() const { return child_->pid(); }

private:
    fs::path log_;
    std::optional<ChildProcess> child_;
};

TEST(SettingsFaults, TheServerStartsAndAnswersWithOddSettingsInFlatMemory) {
    for (const auto& c : kOddFiles) {
        if (c.kind == Odd::Socket || c.kind == Odd::Device) continue;  // same path through the reader
        test::TempDir dir;
        const fs::path settings = dir.path() / ".config/vidmora/server.json";
        fs::create_directories(dir.path() / "media");
        test::writeFile(dir.path() / "media/clip.mp4", "x");
        auto keep = makeOdd(c.kind, settings);
        ServeChild serve(dir.path(), dir.path() / "media", dir.path() / "serve.log");
        const int port = serve.waitForPort();
        ASSERT_NE(port, 0) << c.label << ": the server did not start: " << serve.log();
        // Taken once the server is up, so that the growth measured below comes mainly from the
        // requests.
        const long before = statusKiB(serve.pid(), "VmRSS");

        // Eight clients at once, as a player's thumbnails would: each request reads the settings.
        std::atomic<int> answered{0};
        std::vector<std::thread> clients;
        for (int t = 0; t < 8; ++t)
            clients.emplace_back([&] {
                // clip.mp4 lies in the folder given by --media, so finding it shows that unusable
                // settings do not get in the way of the command line. Eight threads with ten
                // requests each make the 80 expected below.
                for (int i = 0; i < 10; ++i)
                    if (test::get(port, "/api/files").body.find("clip.mp4") != std::string::npos) ++answered;
            });
        for (auto& t : clients) t.join();
        EXPECT_EQ(answered.load(), 80) << c.label;
        // VmHWM is the highest resident size so far, so a short spike counts even if the memory
        // has been given back. The limit is 49152 KiB, while holding the 100 MB file even once
        // would take 102400 KiB.
        const long peak = statusKiB(serve.pid(), "VmHWM");
        EXPECT_LT(peak - before, 48 * 1024) << c.label << ": peak " << peak << " KiB after " << before << " KiB";
        EXPECT_NE(serve.log().find("[server] load config: read " + settings.string() + c.logged), std::string::npos)
            << c.label << ": " << serve.log();
    }
}

// ---- saving ----

TEST(SettingsSave, ALinkedSettingsFileStaysALinkAndItsTargetIsReplaced) {
    TempHome home;
    const fs::path real = home.home() / "dotfiles/vidmora.json";
    fs::create_directories(real.parent_path());
    test::writeFile(real, "{}");
    ::chmod(real.c_str(), 0600);
    fs::create_directories(home.settingsFile().parent_path());
    // A relative target is resolved from the link's own folder, so it must be followed from there
    // and not from the working directory of the process.
    fs::create_symlink("../../dotfiles/vidmora.json", home.settingsFile());  // relative, as dotfile managers make them

    ASSERT_TRUE(SaveConfig(Config{9100, "/srv/a"}));
    EXPECT_TRUE(fs::is_symlink(home.settingsFile()));
    EXPECT_EQ(LoadConfig().MediaFolder, "/srv/a");
    EXPECT_EQ(test::readFile(real), encodeConfig(Config{9100, "/srv/a"}));
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the user's own permissions are kept
    // One entry means that only the target is there; a temporary file left beside it would make
    // two.
    EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);

    // A link to nothing yet: the target is created, as a write through the link would.
    fs::remove(real);
    ASSERT_TRUE(SaveConfig(Config{9101, "/srv/b"}));
    EXPECT_TRUE(fs::is_symlink(home.settingsFile()));
    EXPECT_EQ(LoadConfig().Port, 9101);
}

TEST(SettingsSave, WhatIsNotARegularFileIsNeitherReplacedNorWrittenInto) {
    TempHome home;
    fs::create_directories(home.settingsFile().parent_path());
    const fs::path fifo = home.home() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    fs::create_symlink(fifo, home.settingsFile());
    auto saved = SaveConfig(Config{9100, "/m"});
    ASSERT_FALSE(saved);
    // The message names the FIFO that the link leads to, not the settings path.
    EXPECT_EQ(saved.error().message(), "replace " + fifo.string() + ": not a regular file");
    EXPECT_TRUE(fs::is_fifo(fifo));

    fs::remove(home.settingsFile());
    fs::create_directory(home.settingsFile());
    saved = SaveConfig(Config{9100, "/m"});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "replace " + home.settingsFile().string() + ": is a directory");
    EXPECT_EQ(std::distance(fs::directory_iterator(home.settingsFile().parent_path()), fs::directory_iterator()), 1);
}

TEST(SettingsSave, AKillAtAnyMomentOfASaveLeavesTheOldOrTheNewSettings) {
    TempHome home;
    // Long values make each save take long enough for kills to land inside it.
    const std::string a = "/media/a" + std::string(40000, 'a');
    // The two values differ in length and letter, so a torn or mixed file could not pass for
    // either of them. One that no longer parsed would load as defaults, with an empty folder.
    const std::string b = "/media/b" + std::string(30000, 'b');
    // Not accepted after any kill below, so the save loop must have completed a save by the time
    // its marker appears.
    const std::string original = "/media/original";
    ASSERT_TRUE(SaveConfig(Config{9000, original}));
    const fs::path marker = home.home() / "saving";
    std::mt19937 random(std::random_device{}());
    std::map<std::string, int> seen;
    for (int round = 0; round < 150; ++round) {
        // Otherwise the marker of the previous round would end the wait before the new child had
        // started saving.
        fs::remove(marker);
        auto child = ChildProcess::start({VIDMORA_SAVE_LOOP_BINARY, {marker.string(), a, b}});
        ASSERT_TRUE(child) << child.error().message();
        ASSERT_TRUE(test::waitFor([&] { return fs::exists(marker); }, 30s)) << "the save loop did not start";
        // Waits between 0 and 3999 microseconds, so that the kill falls at a different point of
        // the loop from round to round.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
        ::kill(child->pid(), SIGKILL);
        auto ended = child->wait();
        // wait must report the kill. A child that had ended by itself would give another result,
        // and the round would prove nothing.
        ASSERT_FALSE(ended);
        ASSERT_EQ(ended.error().message(), "signal: killed") << "the save loop failed on its own";

        LogCapture log;
        const std::string folder = LoadConfig().MediaFolder;
        ASSERT_TRUE(folder == a || folder == b)
            << "round " << round << ": " << folder.substr(0, 20) << " " << log.text();
        ASSERT_EQ(log.text(), "") << "round " << round;
        ++seen[folder == a ? "a" : "b"];
    }
    // Both values were on disk at a kill, so kills came at different moments of the loop.
    EXPECT_GT(seen["a"], 0);
    EXPECT_GT(seen["b"], 0);
}

// A tmpfs of its own over the settings folder, unmounted on destruction.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const fs::path& where) : where_(where) {
        fs::create_directories(where);
        // Mounting usually needs privileges. A refusal is kept as text instead of thrown, so the
        // test can skip, and the destructor then leaves the folder alone.
        if (::mount("vidmora-test", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0)
            refusal = std::string("mounting a tmpfs is not permitted here: ") + std::strerror(errno);
    }
    ~SmallFileSystem() {
        // MNT_DETACH takes the mount away even if a file on it is still open.
        if (refusal.empty()) ::umount2(where_.c_str(), MNT_DETACH);
    }
    std::string refusal;

private:
    fs::path where_;
};

TEST(SettingsSave, AFullFileSystemFailsTheSaveAndKeepsTheOldSettings) {
    TempHome home;
    // Declared after home and so destroyed before it, which unmounts the tmpfs while its folder
    // still exists.
    SmallFileSystem small(home.settingsFile().parent_path());
    if (!small.refusal.empty()) GTEST_SKIP() << small.refusal;
    ASSERT_TRUE(SaveConfig(Config{9000, "/media/old"}));

    // Fill what is left.
    const fs::path filler = home.settingsFile().parent_path() / "filler";
    {
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        // Writes until the file system takes no more. errno is checked straight afterwards, before
        // another call can change it.
        while (::write(fd, block.data(), block.size()) > 0) {}
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    }
    auto saved = SaveConfig(Config{9100, "/media/new" + std::string(8000, 'n')});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().is(std::errc::no_space_on_device)) << saved.error().message();
    // The file the user knows, not the hidden temporary beside it.
    EXPECT_EQ(saved.error().message(), "write " + home.settingsFile().string() + ": no space left on device");
    Config config = LoadConfig();
    EXPECT_EQ(config.Port, 9000);
    EXPECT_EQ(config.MediaFolder, "/media/old");
    // The two entries are the settings file and the filler.
    EXPECT_EQ(std::distance(fs::directory_iterator(filler.parent_path()), fs::directory_iterator()), 2)
        << "a temporary file was left behind";

    // With space free again a save must work, so the failed one has left nothing behind that
    // blocks the next.
    fs::remove(filler);
    ASSERT_TRUE(SaveConfig(Config{9100, "/media/new"}));
    EXPECT_EQ(LoadConfig().MediaFolder, "/media/new");
}

TEST(SettingsSave, RequestsDuringAThousandSavesAlwaysSeeAConfiguredFolder) {
    TempHome home;
    test::TempDir media;
    fs::create_directories(media.path() / "one");
    fs::create_directories(media.path() / "two");
    test::writeFile(media.path() / "one/first.mp4", "1");
    test::writeFile(media.path() / "two/second.mp4", "2");
    home.useMediaFolder(media.path() / "one");
    test::FakeRegistrar registrar;
    registrar.install();
    // Port 0 lets the system choose a free port; ListeningPort tells which one, or 0 if the server
    // is not listening.
    Start(0);
    const int port = ListeningPort();
    ASSERT_NE(port, 0) << Status().error;

    // Started after the server, so the searches at the end cover the time of the saves and
    // requests.
    LogCapture log;
    std::atomic<bool> saving{true};
    std::atomic<int> requests{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&] {
            while (saving) {
                test::Reply reply = test::get(port, "/api/files");
                ++requests;
                // A request may fall on either side of a save, so either file is right. Listing
                // neither would mean the request saw no configured folder.
                const bool listed = reply.body.find("first.mp4") != std::string::npos ||
                                    reply.body.find("second.mp4") != std::string::npos;
                if (reply.status != 200 || !listed) ++wrong;
            }
        });
    for (int i = 0; i < 1000; ++i) {
        // Starts with "two" because "one" is already set, so every save changes the folder.
        auto saved = SaveConfig(Config{kDefaultPort, (media.path() / (i % 2 ? "one" : "two")).string()});
        if (!saved) {
            ADD_FAILURE() << saved.error().message();
            // Leaves the loop rather than the test: returning here would destroy threads that are
            // still running, which ends the whole process.
            break;
        }
    }
    saving = false;
    // The readers finish before Stop, so no request meets a stopped server and is counted as
    // wrong.
    for (auto& t : readers) t.join();
    Stop();
    test::FakeRegistrar::uninstall();
    // Without a single request, the count of zero wrong answers below would mean nothing.
    EXPECT_GT(requests.load(), 0);
    EXPECT_EQ(wrong.load(), 0) << "of " << requests.load() << " requests";
    EXPECT_EQ(log.text().find("config"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("not configured"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace vidmora::server
