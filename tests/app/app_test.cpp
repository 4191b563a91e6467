#include "fakes.h"

#include "app/sources.h"
#include "converter/file_names.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <latch>
#include <ranges>
#include <system_error>
#include <thread>
#include <utility>

using namespace vidmora;
using namespace vidmora::app;
using vidmora::testing::FakeRuntime;
using vidmora::testing::LogCapture;

namespace {

// Copies of what one conversion was given. The back end receives references that are good only
// during the call, while tests read these values after it has returned.
struct EngineCall {
    std::string input, outputDir, base;
    std::vector<std::string> videoArgs;
};

// Back ends whose conversion reports the given percentages, then gives `outcome`.
struct Fixture {
    ProgressState progress;
    // Takes the address of `progress`, so it has to be declared after it. App is built on the same
    // record, which is how a recorded event can carry the state as it stood when the event was
    // sent.
    std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>(&progress);
    // Sent in order, and before the conversion waits on `gate`: a conversion held there has
    // already reported these values.
    std::vector<double> reports;
    Result<converter::ConvertOutput> outcome = converter::ConvertOutput{"/out/movie.mp4", ""};
    std::shared_future<void> gate;        // when set, the conversion waits on it before ending
    std::shared_future<void> presetGate;  // when set, choosing the hardware preset waits on it
    bool engineThrows = false;            // e.g. no thread left for the watcher
    bool threadsRunOut = false;           // no thread for the conversion task itself
    bool copied = false;
    // Matched against the full input path, not the file name.
    std::vector<std::string> failing;  // sources whose conversion fails
    // Guards `calls` and `serverLog`, which back ends append to from conversion tasks and from
    // threads that start the server.
    std::mutex mutex;
    std::vector<EngineCall> calls;
    std::vector<std::string> serverLog;
    std::shared_future<void> startGate;  // when set, the first server start waits on it
    std::promise<void> startEntered;
    Result<void> saveAnswer = ok();
    // What loading gives. The save back end only logs its argument and leaves this as it is.
    server::Config saved{8765, "/media"};
    server::ServerStatus state{"http://10.0.0.2:8765", ""};
    server::AnnounceState announced{"brenvik-mac #2", ""};
    std::vector<std::string> opened;  // what the stand-in browser was given
    Result<void> browserAnswer = ok();
    // Time as App sees it. It moves only when a test adds to it, so timing rules are checked
    // without sleeping. Waits with a time limit in these tests use the real clock instead.
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
    // Its token goes into the context that start() hands over; requesting a stop stands for the
    // window closing.
    std::stop_source windowStop;
    std::vector<std::string> shown;  // paths handed to the file manager
    // Declared last, so on destruction this reference is dropped first, while the fields that the
    // back ends use still exist.
    std::shared_ptr<App> app;

    // Nearly every back end captures `this`, so the fixture must stay where it was built and
    // outlive any task still using it.
    Fixture() {
        Backends b;
        // Order matters here: record the call, report progress, wait on the gate, then choose the
        // ending. Cancel comes first among the endings, then a listed failure, then a throw, then
        // `outcome`.
        b.convert = [this](std::stop_token cancel, const std::string& in, const std::string& out,
                           const std::string& base, const converter::Preset& preset,
                           std::function<void(double)> onProgress) -> Result<Converted> {
            {
                // Recorded before anything can block or fail, so cancelled and failed conversions
                // are counted too. The inner braces release the lock before the callbacks and the
                // wait; holding it there would block a test that reads `calls` during a gated run.
                std::lock_guard lock(mutex);
                calls.push_back({in, out, base, preset.VideoArgs});
            }
            for (double p : reports) onProgress(p);
            if (gate.valid()) {
                // Waits for the test's release, or for a cancel, as ffmpeg would be killed.
                std::mutex m;
                // Nobody notifies this one. It is the `_any` kind because that has a wait taking a
                // stop token, so a cancel wakes it at once.
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                // A shared future cannot be waited on together with a stop token, so the gate is
                // polled. The predicate is constantly false, which makes each wait last 5 ms
                // unless a stop is requested; the loop condition then looks at both again.
                while (gate.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
                       !cancel.stop_requested())
                    cv.wait_for(lock, cancel, std::chrono::milliseconds(5), [] { return false; });
            }
            // A cancel wins even if the gate opened at the same moment. This text is not what
            // users see: the cancel tests expect App to put "conversion cancelled" in its place.
            if (cancel.stop_requested()) return fail("ffmpeg: killed");
            // Two lines on purpose: the progress state carries the whole message, while a desktop
            // notice is expected to show just the first line.
            if (std::ranges::find(failing, in) != failing.end()) return fail("ffmpeg: exit status 1\nlast lines");
            // Thrown after the reports and the gate, so the progress reached so far is there to be
            // kept. With no text of its own, the exception's what() is the error code's message,
            // "Resource temporarily unavailable".
            if (engineThrows) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            // Neither branch uses up `outcome`, so several conversions in one fixture end alike,
            // with the same output path whatever their input.
            if (!outcome) return std::unexpected(outcome.error());
            return Converted{*outcome, copied};
        };
        // Creates nothing on disk. One fixed path is refused, and every other folder, made-up ones
        // included, is accepted.
        b.ensureOutputDir = [](const std::string& dir) -> Result<void> {
            if (dir == "/etc/passwd") return fail("mkdir /etc/passwd: not a directory");
            return ok();
        };
        // The two presets differ in their second argument, so tests read videoArgs[1] to tell
        // which one was used.
        b.softwarePreset = [] { return converter::Preset{.VideoArgs = {"-c:v", "libx264"}}; };
        // The wait does not watch the stop token, so a test that sets `presetGate` has to release
        // it or the conversion task stays here.
        b.hardwarePreset = [this](std::stop_token) -> vidmora::Result<converter::Preset> {
            if (presetGate.valid()) presetGate.wait();
            return converter::Preset{.VideoArgs = {"-c:v", "h264_videotoolbox"}};
        };
        b.usingBundledFFmpeg = [] { return true; };
        b.showInFolder = [this](const std::string& path) -> Result<void> {
            shown.push_back(path);
            return ok();
        };
        b.loadServerSettings = [this] {
            note("load");
            return saved;
        };
        b.saveServerSettings = [this](const server::Config& s) -> Result<void> {
            note("save " + std::to_string(s.Port) + " " + s.MediaFolder);
            return saveAnswer;
        };
        b.startServer = [this](std::int64_t port) {
            note("start " + std::to_string(port));
            // The exchange empties `startGate`, so only the first start is held and logs a
            // "started" line; later ones log "start" alone. It also keeps `startEntered` from
            // being set twice, which would throw. The gate is ready to wait on before the test is
            // told that the start was entered.
            if (std::shared_future<void> gated = std::exchange(startGate, {}); gated.valid()) {
                startEntered.set_value();
                gated.wait();
                note("started " + std::to_string(port));
            }
        };
        b.stopServer = [this] { note("stop"); };
        b.serverState = [this] { return state; };
        b.announceState = [this] { return announced; };
        b.checkMediaFolder = [this](const std::string& folder) -> Result<void> {
            note("check " + folder);
            if (folder == "/missing") return fail("The folder /missing does not exist");
            return ok();
        };
        b.openInBrowser = [this](const std::string& uri) {
            note("open " + uri);
            return browserAnswer;
        };
        b.now = [this] { return clock; };
        // The thread is detached, so there is nothing to join; waitForConversionTasks() is how
        // tests learn that the work has ended.
        b.startThread = [this](std::function<void()> task) {
            // Thrown on the caller's thread before the task has run at all, just as std::thread's
            // constructor does when the system has no thread to give.
            if (threadsRunOut) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            std::thread(std::move(task)).detach();
        };
        app = std::make_shared<App>(std::move(b), progress);
    }

    // May be called again after `runtime` is replaced, which gives App a runtime with an empty
    // event list. Each call also runs App's start-up again, with its loading of settings and start
    // of the server.
    void start() { app->startup(shell::Context{runtime, windowStop.get_token()}); }

    void note(std::string line) {
        std::lock_guard lock(mutex);
        serverLog.push_back(std::move(line));
    }

    // The single conversion's events, without the queue's list.
    std::vector<std::pair<std::string, std::string>> events() {
        std::vector<std::pair<std::string, std::string>> out;
        for (auto& e : runtime->events())
            if (e.name != "conversions:changed") out.emplace_back(e.name, e.value);
        return out;
    }

    // For one conversion at a time, accepted by Convert and reaching the engine: the last entry of
    // `calls` is then this one's. A failing conversion also ends in "conversion:done", so this
    // serves for failures as well.
    EngineCall convertAndWait(const std::string& in, const std::string& out, bool hardware = false) {
        ConvertResult r = app->Convert(in, out, hardware);
        // An accepted request answers at once with empty fields; the paths or the error come later
        // with the event.
        EXPECT_EQ(toWireJson(toJson(r)), R"({"video_path":"","vtt_path":"","error":""})");
        EXPECT_TRUE(runtime->waitFor("conversion:done"));
        // The event alone is not enough, since the task that sent it may still be finishing.
        waitForConversionTasks();
        std::lock_guard lock(mutex);
        return calls.back();
    }
};

// This is a poll like the page's own, so outside a conversion it adds a log line too.
std::string snapshotJson(App& app) { return toWireJson(app.GetConversionProgress()); }

}  // namespace

TEST(Convert, RefusalsLeaveTheStateAndSendNothing) {
    Fixture f;
    f.start();
    EXPECT_EQ(snapshotJson(*f.app), R"({"progress":0,"status":"","error":""})");

    EXPECT_EQ(toWireJson(toJson(f.app->Convert("", "", false))),
              R"({"video_path":"","vtt_path":"","error":"No input file selected"})");
    // The reason from the back end is kept whole, behind a prefix naming the step that failed.
    EXPECT_EQ(f.app->Convert("/v/a.mkv", "/etc/passwd", false).Error,
              "Failed to create output dir: mkdir /etc/passwd: not a directory");

    // A refusal after a finished run keeps "done".
    f.convertAndWait("/v/a.mkv", "/out");
    EXPECT_EQ(f.app->Convert("/v/a.mkv", "/etc/passwd", false).Error,
              "Failed to create output dir: mkdir /etc/passwd: not a directory");
    // No reports were set, so the 100 comes from the successful end itself and not from the
    // engine.
    EXPECT_EQ(snapshotJson(*f.app), R"({"progress":100,"status":"done","error":""})");
    // One call from the accepted run; the three refusals never got as far as the engine.
    EXPECT_EQ(f.calls.size(), 1u);
}

TEST(Convert, HandsTheEngineFolderBaseAndPreset) {
    Fixture f;
    f.start();
    // With no output folder chosen, the source's own folder is used. Only the last extension is
    // cut: "Holiday.2019.mkv" gives "Holiday.2019".
    EngineCall c = f.convertAndWait("/v/Holiday.2019.mkv", "");
    EXPECT_EQ(c.outputDir, "/v");
    EXPECT_EQ(c.base, "Holiday.2019");
    EXPECT_EQ(c.videoArgs[1], "libx264");

    // A bare name has no folder part, so the output folder becomes "." and not an empty string.
    c = f.convertAndWait("movie.mkv", "", true);
    EXPECT_EQ(c.outputDir, ".");
    EXPECT_EQ(c.input, "movie.mkv");
    EXPECT_EQ(c.videoArgs[1], "h264_videotoolbox");

    // The leading dot counts as the start of the extension, so ".hidden" leaves an empty base,
    // which is handed on as it is.
    c = f.convertAndWait("/v/.hidden", "/chosen");
    EXPECT_EQ(c.outputDir, "/chosen");
    EXPECT_EQ(c.base, "");
}

// The first hardware preset of a process probes the machine's encoders; Convert must not
// wait for that.
TEST(Convert, AnswersBeforeTheHardwarePresetIsChosen) {
    Fixture f;
    f.start();
    std::promise<void> release;
    f.presetGate = release.get_future().share();
    // Called on another thread so that a Convert that did block would show up as a timed-out wait
    // and not hang the test.
    auto answer = std::async(std::launch::async, [&f] { return f.app->Convert("/v/movie.mkv", "/out", true); });
    bool answered = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    std::string whileChoosing = snapshotJson(*f.app);
    // Released before the assertion below: a failed ASSERT returns from the test, and the
    // destructor of a future from std::async waits for its call, which would then never end.
    release.set_value();
    ASSERT_TRUE(answered) << "Convert waited for the preset";
    EXPECT_EQ(answer.get().Error, "");
    EXPECT_EQ(whileChoosing, R"({"progress":0,"status":"converting","error":""})");
    EXPECT_TRUE(f.runtime->waitFor("conversion:done"));
    waitForConversionTasks();
    std::lock_guard lock(f.mutex);
    ASSERT_EQ(f.calls.size(), 1u);
    EXPECT_EQ(f.calls[0].videoArgs[1], "h264_videotoolbox");
}

TEST(Convert, SuccessSendsProgressThenDoneWithStateAlreadyUpdated) {
    Fixture f;
    f.start();
    f.reports = {12.5, 50, 100};
    f.convertAndWait("/v/movie.mkv", "/out");
    using E = std::pair<std::string, std::string>;
    // The engine's 100 is passed on as ordinary progress and does not stand in for the done event.
    // With no subtitle file, "vtt_path" is left out of the event; the second run below has one and
    // shows the key.
    EXPECT_EQ(f.events(), (std::vector<E>{{"conversion:progress", "12.5"},
                                          {"conversion:progress", "50"},
                                          {"conversion:progress", "100"},
                                          {"conversion:done", R"({"video_path":"/out/movie.mp4"})"}}));
    // State before event: each event's value is already visible to a poll.
    std::vector<vidmora::testing::RecordedEvent> events;
    // The whole records are needed here, since events() keeps just names and values. Index 3 below
    // is the done event after three reports.
    for (auto& e : f.runtime->events())
        if (e.name != "conversions:changed") events.push_back(e);
    EXPECT_DOUBLE_EQ(events[0].stateAtEmit.progress, 12.5);
    EXPECT_EQ(events[3].stateAtEmit.status, "done");
    EXPECT_EQ(snapshotJson(*f.app), R"({"progress":100,"status":"done","error":""})");

    f.outcome = converter::ConvertOutput{"/out/movie.mp4", "/out/movie.vtt"};
    f.reports = {};
    // A fresh runtime, so the events checked below belong to the second conversion alone. The
    // first has fully ended, so nothing still sends to the one being replaced.
    f.runtime = std::make_shared<FakeRuntime>(&f.progress);
    f.start();
    f.convertAndWait("/v/movie.mkv", "/out");
    EXPECT_EQ(f.events().back().second, R"({"video_path":"/out/movie.mp4","vtt_path":"/out/movie.vtt"})");
}

TEST(Convert, FailureKeepsLastProgressAndSendsOnlyTheError) {
    Fixture f;
    f.start();
    f.reports = {37};
    f.outcome = std::unexpected(Error("ffmpeg: exit status 1\nlast lines"));
    LogCapture log;
    f.convertAndWait("/v/movie.mkv", "/out");
    // The 37 stays: a failure neither resets progress nor fills it up to 100.
    EXPECT_EQ(snapshotJson(*f.app), R"({"progress":37,"status":"error","error":"ffmpeg: exit status 1\nlast lines"})");
    EXPECT_EQ(f.events().back(), (std::pair<std::string, std::string>{
                                     "conversion:done", R"({"error":"ffmpeg: exit status 1\nlast lines"})"}));
    auto lines = log.lines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), R"([vidmora] Convert called: inputPath="/v/movie.mkv" outputDir="/out")"),
        lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[vidmora] onProgress(37.00%)"), lines.end());

    // The next start resets progress and error.
    std::promise<void> release;
    // Holds the next conversion open, and with no reports nothing moves its progress, so the reset
    // state can be read without a race.
    f.gate = release.get_future().share();
    f.reports = {};
    f.runtime = std::make_shared<FakeRuntime>(&f.progress);
    f.start();
    f.app->Convert("/v/movie.mkv", "/out", false);
    // Read straight after Convert returns: the state is already reset by then and does not wait
    // for the task to begin.
    EXPECT_EQ(snapshotJson(*f.app), R"({"progress":0,"status":"converting","error":""})");
    release.set_value();
    EXPECT_TRUE(f.runtime->waitFor("conversion:done"));
    waitForConversionTasks();
}

TEST(Convert, AnExceptionFromTheEngineEndsTheConversionAsAnError) {
    Fixture f;
    f.start();
    f.reports = {20};
    f.engineThrows = true;
    f.convertAndWait("/v/movie.mkv", "/out");
    // The exception's text is kept behind a "conversion: " prefix, and the progress reported
    // before the throw stays at 20.
    EXPECT_EQ(snapshotJson(*f.app),
              R"({"progress":20,"status":"error","error":"conversion: Resource temporarily unavailable"})");
    EXPECT_EQ(f.events().back().second, R"({"error":"conversion: Resource temporarily unavailable"})");
}

TEST(Convert, WithoutAThreadForTheTaskTheConversionEndsAsAnError) {
    Fixture f;
    f.start();
    f.threadsRunOut = true;
    // Convert's answer still looks accepted, because the failure is told through the state and the
    // done event like any other. It is settled before Convert returns, so the checks below need no
    // wait.
    EXPECT_EQ(toWireJson(toJson(f.app->Convert("/v/movie.mkv", "/out", false))),
              R"({"video_path":"","vtt_path":"","error":""})");
    EXPECT_EQ(snapshotJson(*f.app),
              R"({"progress":0,"status":"error","error":"start conversion task: Resource temporarily unavailable"})");
    EXPECT_EQ(f.events().back().second, R"({"error":"start conversion task: Resource temporarily unavailable"})");
    // Nothing is left counted, so quitting does not wait for a task that never ran.
    std::promise<void> idle;
    auto idled = idle.get_future();
    // waitForConversionTasks() has no time limit, so it runs on a thread of its own: a task left
    // counted then fails the check after 5 seconds and does not hang the run. The promise moves
    // into the lambda so that the detached thread owns what it sets.
    std::thread([idle = std::move(idle)]() mutable {
        waitForConversionTasks();
        idle.set_value();
    }).detach();
    EXPECT_EQ(idled.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(f.calls.empty());
}

TEST(GetConversionProgress, LogsEveryPollUnlessConvertingThenAtMostEveryTwoSeconds) {
    Fixture f;
    f.start();
    LogCapture log;
    auto pollLines = [&] {
        int n = 0;
        for (auto& l : log.lines()) n += l.starts_with("[vidmora] GetConversionProgress -> ");
        return n;
    };
    // The clock stands still here, yet all three polls are logged: outside a conversion there is
    // no limit.
    for (int i = 0; i < 3; ++i) f.app->GetConversionProgress();
    EXPECT_EQ(pollLines(), 3);
    EXPECT_EQ(log.lines().back(), R"([vidmora] GetConversionProgress -> progress=0.00 status="" error="")");

    std::promise<void> release;
    f.gate = release.get_future().share();
    f.app->Convert("/v/movie.mkv", "/out", false);
    // Puts more than two seconds between the polls above and the first one below, so that one is
    // due for logging whatever was logged before.
    f.clock += std::chrono::seconds(3);
    // Polls every 300 ms: logged at the first, then at every seventh (2.1 s later).
    std::vector<int> logged;
    // Poll 6 comes 1.8 s after poll 0 and is too early; poll 7 comes at 2.1 s and is logged. The
    // count then starts again from poll 7, so the next is poll 14, at 4.2 s.
    for (int i = 0; i < 15; ++i) {
        int before = pollLines();
        f.app->GetConversionProgress();
        if (pollLines() > before) logged.push_back(i);
        f.clock += std::chrono::milliseconds(300);
    }
    EXPECT_EQ(logged, (std::vector<int>{0, 7, 14}));
    release.set_value();
    EXPECT_TRUE(f.runtime->waitFor("conversion:done"));
    waitForConversionTasks();
}

TEST(Pickers, AskTheShellAndPassItsAnswerUnchanged) {
    Fixture f;
    f.start();
    f.runtime->dialogAnswer = std::string("/home/u/a.mkv");
    EXPECT_EQ(f.app->SelectVideoFile().value(), "/home/u/a.mkv");
    const auto& o = f.runtime->lastFileOptions;
    EXPECT_EQ(o.title, "Select Video File");
    ASSERT_EQ(o.filters.size(), 2u);
    // The label names 15 extensions and the pattern below 16: "*.mpg" is accepted but not listed.
    // They are compared as separate strings, so a new extension has to be added to both.
    EXPECT_EQ(
        o.filters[0].displayName,
        "Video Files (*.mp4, *.mkv, *.mov, *.avi, *.webm, *.wmv, *.flv, *.m4v, *.mpeg, *.ts, *.m2ts, *.mts, *.3gp, "
        "*.ogv, *.vob)");
    EXPECT_EQ(o.filters[0].pattern,
              "*.mp4;*.mkv;*.mov;*.avi;*.webm;*.wmv;*.flv;*.m4v;*.mpeg;*.mpg;*.ts;*.m2ts;*.mts;*.3gp;*.ogv;*.vob");
    EXPECT_EQ(o.filters[1].displayName, "All Files (*.*)");
    EXPECT_EQ(o.filters[1].pattern, "*.*");

    // An empty answer comes through as a value and not as an error, so callers have to test for
    // the empty string.
    f.runtime->dialogAnswer = std::string();
    EXPECT_EQ(f.app->SelectOutputFolder().value(), "");
    EXPECT_EQ(f.runtime->lastFolderTitle, "Select Output Folder");

    f.runtime->dialogAnswer = std::unexpected(Error("portal gone"));
    auto picked = f.app->SelectMediaFolder();
    ASSERT_FALSE(picked);
    EXPECT_EQ(picked.error().message(), "portal gone");
    EXPECT_EQ(f.runtime->lastFolderTitle, "Select Media Folder (root for remote browse)");
}

TEST(Pickers, WithoutAContextTheyFailInsteadOfStoppingTheProcess) {
    Fixture f;  // startup never ran
    EXPECT_FALSE(f.app->SelectVideoFile());
    EXPECT_FALSE(f.app->SelectOutputFolder());
}

TEST(ServerBridge, StartupStoresContextThenStartsTheSavedPort) {
    Fixture f;
    // Set before start(), because the start-up reads the settings once and takes the port from
    // them.
    f.saved = {9000, "/m"};
    f.start();
    EXPECT_TRUE(f.app->context());
    EXPECT_EQ(f.serverLog, (std::vector<std::string>{"load", "start 9000"}));
    // Changed after the start, with no restart: GetServerConfig asks for the server's and the
    // announcement's state when it is called.
    f.state = {"", "Port in use: listen tcp :9000: bind: address already in use"};
    f.announced = {};
    EXPECT_EQ(
        toWireJson(toJson(f.app->GetServerConfig())),
        R"({"port":9000,"media_folder":"/m","server_url":"","server_error":"Port in use: listen tcp :9000: bind: address already in use","announced_as":"","announce_error":""})");
    f.state = {"http://10.0.0.2:9000", ""};
    f.announced = {"", "Daemon not running"};
    EXPECT_EQ(
        toWireJson(toJson(f.app->GetServerConfig())),
        R"({"port":9000,"media_folder":"/m","server_url":"http://10.0.0.2:9000","server_error":"","announced_as":"","announce_error":"Daemon not running"})");
}

TEST(ServerBridge, SetServerConfigSavesThenRestartsOrGivesTheSaveErrorUntouched) {
    Fixture f;
    f.start();
    // Drops the start-up's own "load" and "start" entries, so the lists below hold just the steps
    // of the change.
    f.serverLog.clear();
    ASSERT_TRUE(f.app->SetServerConfig(8765, "/new"));
    // Saving comes before the stop, so a save that fails leaves the running server alone, as the
    // next step shows.
    EXPECT_EQ(f.serverLog, (std::vector<std::string>{"check /new", "save 8765 /new", "stop", "start 8765"}));

    f.serverLog.clear();
    f.saveAnswer = std::unexpected(Error("open /ro/vidmora/server.json: read-only file system"));
    auto r = f.app->SetServerConfig(9999, "/x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "open /ro/vidmora/server.json: read-only file system");
    EXPECT_EQ(f.serverLog, (std::vector<std::string>{"check /x", "save 9999 /x"}));

    // A folder that cannot be served is refused before anything is saved or restarted.
    f.serverLog.clear();
    // `saveAnswer` still fails here, so getting the folder's message and not the read-only one
    // also shows that the check comes first.
    r = f.app->SetServerConfig(9999, "/missing");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The folder /missing does not exist");
    EXPECT_EQ(f.serverLog, (std::vector<std::string>{"check /missing"}));
}

// The page names no address: only the running server's own one is ever opened.
TEST(ServerBridge, OpenServerPageOpensOnlyTheRunningServersAddress) {
    Fixture f;
    f.start();
    f.serverLog.clear();
    ASSERT_TRUE(f.app->OpenServerPage());
    // The address is the server's reported URL with a slash added.
    EXPECT_EQ(f.serverLog, (std::vector<std::string>{"open http://10.0.0.2:8765/"}));

    f.browserAnswer =
        std::unexpected(Error("Failed to find default application for content type ‘x-scheme-handler/http’"));
    auto failed = f.app->OpenServerPage();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "open browser: Failed to find default application for content type ‘x-scheme-handler/http’");

    f.serverLog.clear();
    // The browser would still fail here, so the different message and the empty log show that the
    // request is refused before the browser is asked.
    f.state = {"", "Port in use: listen tcp :8765: bind: address already in use"};
    auto stopped = f.app->OpenServerPage();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "The media server is not running");
    EXPECT_EQ(f.serverLog, (std::vector<std::string>{}));
}

// The page may save settings while the start-up's start is still under way: the two take turns,
// so the server left running is the one just saved.
TEST(ServerBridge, SettingsSavedDuringStartupWaitForTheStartupStart) {
    Fixture f;
    f.saved = {9000, "/m"};
    std::promise<void> release;
    f.startGate = release.get_future().share();
    std::thread startup([&] { f.start(); });
    // Makes the order certain: the start-up is inside startServer before the second thread asks
    // for a change.
    ASSERT_EQ(f.startEntered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::thread change([&] { EXPECT_TRUE(f.app->SetServerConfig(9100, "/n")); });
    // Had the change not waited, its steps would be logged within this window.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.set_value();
    startup.join();
    change.join();
    // "started 9000" comes before "check /n", so the whole change waits, its folder check
    // included, and not just the stop and start.
    EXPECT_EQ(f.serverLog, (std::vector<std::string>{"load", "start 9000", "started 9000", "check /n", "save 9100 /n",
                                                     "stop", "start 9100"}));
}

TEST(BoundMethods, ThePageSeesExactlyItsMethods) {
    Fixture f;
    f.start();
    std::vector<std::string> names;
    for (auto& m : boundMethods(f.app)) names.push_back(m.name);
    // The order counts as well as the names: the calls below pick methods by position, with 2 for
    // Convert, 7 for UsingBundledFFmpeg and 8 for OpenServerPage.
    EXPECT_EQ(names,
              (std::vector<std::string>{"SelectVideoFile", "SelectOutputFolder", "Convert", "GetConversionProgress",
                                        "GetServerConfig", "SetServerConfig", "SelectMediaFolder", "UsingBundledFFmpeg",
                                        "OpenServerPage", "EnqueueConversions", "GetConversions", "CancelConversion",
                                        "CancelAllConversions", "ShowInFolder", "SelectVideoFiles"}));
    auto methods = boundMethods(f.app);
    auto convert = methods[2].call(boost::json::array{"", "", false});
    ASSERT_TRUE(convert);
    EXPECT_EQ(toWireJson(*convert), R"({"video_path":"","vtt_path":"","error":"No input file selected"})");
    auto bundled = methods[7].call(boost::json::array{});
    ASSERT_TRUE(bundled);
    EXPECT_EQ(toWireJson(*bundled), "true");
    EXPECT_TRUE(methods[8].noValue);  // OpenServerPage resolves with nothing
}

namespace {

// Waits (bounded) until the queue's list satisfies `done`.
template <class Pred>
bool waitForList(App& app, Pred done) {
    // Real time, since the fixture's clock does not move by itself. After a true answer the task
    // may still be finishing, so tests also wait for conversion tasks before reading `calls`.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
        if (done(app.GetConversions())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// True for an empty list as well, so it means something only once items have been queued.
bool allEnded(const std::vector<ConversionItem>& items) {
    return std::ranges::none_of(items, [](const ConversionItem& i) {
        return i.state == ItemState::Waiting || i.state == ItemState::Converting;
    });
}

// One short line for each item, such as "e1.mkv done" or "notes.txt failed (not a video file)", so
// a whole list can be compared at once.
std::vector<std::string> rows(const std::vector<ConversionItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items)
        out.push_back(converter::lastElement(i.path) + " " + std::string(stateName(i.state)) +
                      (i.error.empty() ? "" : " (" + i.error + ")"));
    return out;
}

}  // namespace

TEST(Queue, EnqueueTurnsFoldersAndBadInputIntoRowsAndConvertsTheRestInOrder) {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir.path() / "season");
    // Written as e2 and then e1, while the rows are expected as e1 and then e2: order within a
    // folder goes by name, not by creation.
    testsupport::writeFile(dir.path() / "season" / "e2.mkv", "x");
    testsupport::writeFile(dir.path() / "season" / "e1.mkv", "x");
    testsupport::writeFile(dir.path() / "notes.txt", "x");
    std::filesystem::create_directories(dir.path() / "empty");
    Fixture f;
    f.start();
    // Three inputs give four ids: two for the videos in "season", one for the text file and one
    // for the empty folder.
    auto ids = f.app->EnqueueConversions({dir / "season", dir / "notes.txt", dir / "empty"}, "", true);
    EXPECT_EQ(ids.size(), 4u);
    ASSERT_TRUE(waitForList(*f.app, allEnded));
    waitForConversionTasks();
    EXPECT_EQ(rows(f.app->GetConversions()),
              (std::vector<std::string>{"e1.mkv done", "e2.mkv done", "notes.txt failed (not a video file)",
                                        "empty failed (no video files in this folder)"}));
    // The two failed rows have ids and errors but were never handed to the engine.
    ASSERT_EQ(f.calls.size(), 2u);
    EXPECT_EQ(f.calls[0].input, dir / "season/e1.mkv");
    EXPECT_EQ(f.calls[0].outputDir, dir / "season");  // no folder chosen: beside each source
    EXPECT_EQ(f.calls[0].videoArgs[1], "h264_videotoolbox");

    // The page's view of a row: every key, and the list as the last event carried it.
    auto methods = boundMethods(f.app);
    auto list = std::ranges::find(methods, "GetConversions", &shell::Method::name)->call({});
    ASSERT_TRUE(list);
    // Index 2 is id 3, as ids count from 1. The item never ran, so its elapsed time is 0 and its
    // remaining time is null, not 0.
    EXPECT_EQ(
        toWireJson(list->as_array()[2]),
        R"({"id":3,"path":")" + dir / "notes.txt" +
            R"(","state":"failed","progress":0,"elapsed_seconds":0,"remaining_seconds":null,"copied":false,"video_path":"","vtt_path":"","error":"not a video file"})");
    auto events = f.runtime->events();
    // Searched from the back to find the newest list. `events` is a named copy because the
    // iterator found here points into it.
    auto last = std::ranges::find(std::views::reverse(events), std::string("conversions:changed"),
                                  &vidmora::testing::RecordedEvent::name);
    ASSERT_NE(last, std::views::reverse(events).end());
    EXPECT_EQ(last->value, toWireJson(*list));

    // A single string in place of the list is refused, not treated as a list of one. The message
    // counts arguments from 1.
    auto bad = std::ranges::find(methods, "EnqueueConversions", &shell::Method::name)
                   ->call(boost::json::array{"/v/a.mkv", "", false});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "EnqueueConversions: argument 1 must be a list of paths");
}

TEST(Queue, ConvertWhileAnotherRunsWaitsItsTurnAndRefusesTheSameFile) {
    Fixture f;
    f.start();
    std::promise<void> release;
    f.gate = release.get_future().share();
    f.reports = {40};
    EXPECT_EQ(f.app->Convert("/v/a.mkv", "/out", false).Error, "");
    // The pair of source and output folder is what must be unique among queued items; b.mkv into
    // the same folder is accepted next.
    EXPECT_EQ(f.app->Convert("/v/a.mkv", "/out", false).Error, "Already queued for the same output folder");
    EXPECT_EQ(f.app->Convert("/v/b.mkv", "/out", false).Error, "");
    // The one progress record stays with the running conversion.
    ASSERT_TRUE(f.runtime->waitFor("conversion:progress"));
    // b.mkv is already queued, yet the 40 and "converting" still belong to a.mkv.
    EXPECT_EQ(snapshotJson(*f.app), R"({"progress":40,"status":"converting","error":""})");
    EXPECT_EQ(rows(f.app->GetConversions()), (std::vector<std::string>{"a.mkv converting", "b.mkv waiting"}));
    // A shared future stays ready once released, so b.mkv passes the same gate without waiting
    // when its turn comes.
    release.set_value();
    ASSERT_TRUE(waitForList(*f.app, allEnded));
    waitForConversionTasks();
    // Two calls for three requests: the duplicate did not reach the engine.
    EXPECT_EQ(f.calls.size(), 2u);
    int done = 0;
    for (auto& [name, value] : f.events()) done += name == "conversion:done";
    EXPECT_EQ(done, 2);
}

TEST(Queue, CancelEndsTheRunningOneAsTheSingleConversionDidOnFailure) {
    Fixture f;
    f.start();
    std::promise<void> never;
    // Not released until the end of the test, so the cancel is what ends this conversion.
    f.gate = never.get_future().share();
    f.reports = {10};
    f.app->Convert("/v/a.mkv", "/out", false);
    // The 10 has been reported by now, so the cancel meets a conversion already in the engine and
    // there is progress for the final state to keep.
    ASSERT_TRUE(f.runtime->waitFor("conversion:progress"));
    auto id = f.app->GetConversions()[0].id;
    ASSERT_TRUE(f.app->CancelConversion(id));
    ASSERT_TRUE(f.runtime->waitFor("conversion:done"));
    waitForConversionTasks();
    // A cancelled conversion ends with the same event and "error" status as a failed one; only its
    // row in the list says "cancelled".
    EXPECT_EQ(f.events().back().second, R"({"error":"conversion cancelled"})");
    EXPECT_EQ(snapshotJson(*f.app), R"({"progress":10,"status":"error","error":"conversion cancelled"})");
    EXPECT_EQ(rows(f.app->GetConversions()), (std::vector<std::string>{"a.mkv cancelled (conversion cancelled)"}));
    EXPECT_FALSE(f.app->CancelConversion(id + 1));
    never.set_value();
}

TEST(Queue, ClosingTheWindowCancelsTheRunningOneAndStartsNoOther) {
    Fixture f;
    f.start();
    std::promise<void> never;
    f.gate = never.get_future().share();
    f.app->EnqueueConversions({"/nonexistent-dir/a.mkv"}, "", false);  // a missing source: a failed row
    f.app->Convert("/v/a.mkv", "/out", false);
    f.app->Convert("/v/b.mkv", "/out", false);
    // True as soon as Convert has accepted the file, with no wait for its task.
    EXPECT_TRUE(f.app->conversionRunning());
    f.windowStop.request_stop();
    waitForConversionTasks();
    EXPECT_FALSE(f.app->conversionRunning());
    EXPECT_EQ(rows(f.app->GetConversions()), (std::vector<std::string>{"a.mkv cancelled (conversion cancelled)",
                                                                       "b.mkv cancelled (conversion cancelled)"}));
    // Only a.mkv reached the engine; b.mkv was cancelled while still waiting.
    EXPECT_EQ(f.calls.size(), 1u);
    EXPECT_TRUE(f.runtime->notices().empty());
    never.set_value();
}

TEST(Queue, NotifiesOnlyWhileTheWindowLacksFocus) {
    struct Case {
        bool focused;
        std::vector<std::string> failing;  // sources whose conversion fails
        std::vector<std::string> notices;
    };
    testsupport::TempDir dir;
    // Real files, because EnqueueConversions looks at the disk: a missing source becomes a failed
    // row. Convert takes the made-up paths used elsewhere.
    testsupport::writeFile(dir.path() / "a.mkv", "x");
    testsupport::writeFile(dir.path() / "b.mkv", "x");
    const std::vector<std::string> sources = {dir / "a.mkv", dir / "b.mkv"};
    for (const Case& c : {
             // The third case fails a.mkv while b.mkv is still to come, so it gets a notice of its
             // own and then counts in the summary. With focus, even a failure gives no notice.
             Case{true, {sources[0]}, {}},
             Case{false, {}, {"Conversions finished: 2 done"}},
             Case{false,
                  {sources[0]},
                  {"Conversion failed: a.mkv: ffmpeg: exit status 1", "Conversions finished: 1 done, 1 failed"}},
             // The failure that ends the queue is told once, in its summary.
             Case{false, {sources[1]}, {"Conversions finished: 1 done, 1 failed"}},
         }) {
        // A new fixture for each case, so notices from one cannot be counted in the next.
        Fixture f;
        f.failing = c.failing;
        f.runtime->focused = c.focused;
        f.start();
        f.app->EnqueueConversions(sources, "/out", false);
        ASSERT_TRUE(waitForList(*f.app, allEnded));
        waitForConversionTasks();
        EXPECT_EQ(f.runtime->notices(), c.notices) << "focused=" << c.focused << " failing=" << c.failing.size();
    }

    Fixture one;
    one.runtime->focused = false;
    one.start();
    one.convertAndWait("/v/film.mkv", "/out");
    // A lone conversion is named instead of counted, and by its source: the output here is
    // movie.mp4.
    EXPECT_EQ(one.runtime->notices(), (std::vector<std::string>{"Conversion finished: film.mkv is ready"}));
}

TEST(Queue, ShowInFolderOpensTheFileManagerOnADoneItemOnly) {
    Fixture f;
    f.start();
    std::promise<void> release;
    f.gate = release.get_future().share();
    f.app->Convert("/v/movie.mkv", "/out", false);
    auto id = f.app->GetConversions()[0].id;
    // The gate keeps the item unfinished, so the request is refused by id before the file manager
    // is asked.
    auto early = f.app->ShowInFolder(id);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "conversion 1 has no output yet");
    release.set_value();
    ASSERT_TRUE(waitForList(*f.app, allEnded));
    waitForConversionTasks();
    ASSERT_TRUE(f.app->ShowInFolder(id));
    // The path shown is the converted video's, not the source's. The single entry also confirms
    // that the early request opened nothing.
    EXPECT_EQ(f.shown, (std::vector<std::string>{"/out/movie.mp4"}));
    EXPECT_FALSE(f.app->ShowInFolder(id + 7));
}

TEST(Pickers, SelectVideoFilesOffersTheVideoFilterAndGivesEveryPath) {
    Fixture f;
    f.start();
    f.runtime->filesAnswer = std::vector<std::string>{"/home/u/a.mkv", "/home/u/b.mp4"};
    EXPECT_EQ(f.app->SelectVideoFiles().value(), (std::vector<std::string>{"/home/u/a.mkv", "/home/u/b.mp4"}));
    EXPECT_EQ(f.runtime->lastFileOptions.title, "Select Video Files");
    EXPECT_EQ(f.runtime->lastFileOptions.filters[0].pattern,
              "*.mp4;*.mkv;*.mov;*.avi;*.webm;*.wmv;*.flv;*.m4v;*.mpeg;*.mpg;*.ts;*.m2ts;*.mts;*.3gp;*.ogv;*.vob");
    // Choosing nothing gives an empty list, which has to reach the page as "[]" and not as null,
    // hence the call through the bound method and its JSON.
    f.runtime->filesAnswer = std::vector<std::string>{};
    auto methods = boundMethods(f.app);
    auto none = std::ranges::find(methods, "SelectVideoFiles", &shell::Method::name)->call({});
    ASSERT_TRUE(none);
    EXPECT_EQ(toWireJson(*none), "[]");
}
