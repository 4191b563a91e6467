/*
 * Connects the page to the conversion queue, the media server and the desktop. Page calls enter
 * through the table that boundMethods builds, go to App, and from there to the queue, the backends
 * or the shell's dialogs. The queue calls back through the hooks from queueHooks, which run the
 * conversion, keep the shared progress state current and emit events to the page. startup has to
 * come first: it stores the context that dialogs, events and notifications use, and starts the
 * server. Queue workers are counted for the whole process, so that waitForConversionTasks can hold
 * the quit until the last one has ended.
 */
#include "app/app.h"

#include "app/sources.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/video_extensions.h"
#include "converter/file_names.h"
#include "converter/output_names.h"
#include "shell/bind.h"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vidmora::app {

namespace json = boost::json;

namespace {

// Counts the conversion tasks still running so the entry can wait for them at quit.
struct TaskCounter {
    // Guards running; idle is signalled under it too.
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
};

// One counter for the process, built on first use, so a task and the waiting entry share it
// without passing it around.
TaskCounter& conversionTasks() {
    static TaskCounter counter;
    return counter;
}

// The notify happens with the lock still held: the waiter cannot see zero and let the process go
// on to destroy the static counter before notify_all has been called.
void conversionTaskEnded() {
    auto& counter = conversionTasks();
    std::lock_guard lock(counter.mutex);
    --counter.running;
    counter.idle.notify_all();
}

// Fails when no thread can be had; the task is then not counted.
Result<void> startConversionTask(const Backends& backends, std::function<void()> task) {
    {
        // Counted before the thread exists. Counting inside the thread would let a quit in between
        // see zero and not wait, and a short task could lower the count before it was raised.
        auto& tasks = conversionTasks();
        std::lock_guard lock(tasks.mutex);
        ++tasks.running;
    }
    try {
        backends.startThread([task = std::move(task)] {
            task();
            conversionTaskEnded();
        });
    } catch (const std::exception& e) {
        // The thread never ran, so its count is taken back here; otherwise waitForConversionTasks
        // would wait forever.
        conversionTaskEnded();
        return fail(e.what());
    }
    return ok();
}

// "Video Files (*.mp4, *.mkv, ...)" with the pattern "*.mp4;*.mkv;...".
shell::FileFilter videoFileFilter() {
    // The label and the pattern are built apart: each extension goes into the pattern, but only
    // those marked namedInDialog into the label. If .mp4 is marked and .mkv is not, the label
    // reads "Video Files (*.mp4)" while the pattern is "*.mp4;*.mkv".
    std::string names, pattern;
    for (const VideoExtension& video : kVideoExtensions) {
        const std::string glob = "*" + std::string(video.extension);
        if (video.namedInDialog) names += (names.empty() ? "" : ", ") + glob;
        pattern += (pattern.empty() ? "" : ";") + glob;
    }
    return {"Video Files (" + names + ")", pattern};
}

// Built once, on first use. SelectVideoFiles takes its filters from here, so both dialogs offer
// the same files.
const shell::OpenFileOptions& videoFileDialog() {
    static const shell::OpenFileOptions options{
        .title = "Select Video File",
        .filters = {videoFileFilter(), {"All Files (*.*)", "*.*"}},
    };
    return options;
}

}  // namespace

// The page reads these keys by name, so renaming a C++ field must leave the strings as they are.
json::value toJson(const ConvertResult& result) {
    return json::object{{"video_path", result.VideoPath}, {"vtt_path", result.VTTPath}, {"error", result.Error}};
}

json::value toJson(const ServerConfig& config) {
    return json::object{{"port", config.Port},
                        {"media_folder", config.MediaFolder},
                        {"server_url", config.ServerURL},
                        {"server_error", config.ServerError},
                        {"announced_as", config.AnnouncedAs},
                        {"announce_error", config.AnnounceError},
                        {"port_held", config.PortHeld}};
}

// The hooks are made during construction, so queueHooks may only capture this; it must not call
// shared_from_this itself, as no shared_ptr owns the object yet.
App::App(Backends backends, ProgressState& progress)
    : backends_(std::move(backends)), progress_(progress), queue_(queueHooks()) {}

// The App has to be owned by a shared_ptr: starting a worker calls shared_from_this, which throws
// for an object that has no such owner.
std::shared_ptr<App> NewApp() { return std::make_shared<App>(realBackends(), processProgressState()); }

// Gives a copy, so the caller's context stays whole whatever thread it runs on. Before startup it
// is an empty Context, which notifyUnlessWatched tests for.
shell::Context App::context() const {
    auto stored = ctx_.load();
    return stored ? *stored : shell::Context{};
}

void App::startup(shell::Context ctx) {
    // Closing the window kills the running ffmpeg and starts nothing more.
    stopOnClose_.emplace(ctx.stop, [this] { queue_.stopAll(); });
    // Comes after the stop callback above, because the move empties ctx and with it ctx.stop.
    ctx_.store(std::make_shared<const shell::Context>(std::move(ctx)));
    // The same lock as in SetServerConfig, so a settings change cannot fall between reading the
    // port and starting the server on it.
    std::lock_guard lock(serverMutex_);
    auto settings = backends_.loadServerSettings();
    backends_.startServer(settings.Port);
}

Result<std::string> App::SelectVideoFile() { return shell::OpenFileDialog(context(), videoFileDialog()); }

Result<std::string> App::SelectOutputFolder() { return shell::OpenDirectoryDialog(context(), "Select Output Folder"); }

Result<std::string> App::SelectMediaFolder() {
    return shell::OpenDirectoryDialog(context(), "Select Media Folder (root for remote browse)");
}

bool App::UsingBundledFFmpeg() { return backends_.usingBundledFFmpeg(); }

Result<void> App::OpenServerPage() {
    const std::string url = backends_.serverState().url;
    // An empty URL fails this test too, so nothing but an http address gets to the browser.
    if (!url.starts_with("http://")) return fail("The media server is not running");
    const std::string page = url + "/";
    logf("[vidmora] opening {} in the default browser", quote(page));
    if (auto opened = backends_.openInBrowser(page); !opened) {
        logf("[vidmora] open browser: {}", opened.error().message());
        return fail(Error::wrap("open browser: ", opened.error()));
    }
    return ok();
}

namespace {

// The first line of an error, for a notification.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string count(int n, std::string_view what) { return fmt::format("{} {}", n, what); }

}  // namespace

// The hooks hold a plain this. While a worker runs, the shared_ptr in its task keeps the App, and
// so the queue and these hooks, alive.
QueueHooks App::queueHooks() {
    QueueHooks hooks;
    hooks.engine = [this](std::stop_token cancel, const ConversionJob& job,
                          const std::function<void(double)>& onProgress) {
        return runConversion(std::move(cancel), job, onProgress);
    };
    // The worker keeps the object alive, and is counted so the entry waits for it at quit.
    hooks.startThread = [this](std::function<void()> task) {
        auto started = startConversionTask(backends_, [self = shared_from_this(), task = std::move(task)] { task(); });
        // The hook returns nothing, so the queue can learn of a missing thread only through an
        // exception.
        if (!started) throw std::runtime_error(started.error().message());
    };
    hooks.now = [this] { return backends_.now(); };
    // Clears what the previous item left, so a poll does not show its result or percentage for the
    // new one.
    hooks.started = [this](const ConversionItem&) { progress_.reset(); };
    hooks.progressed = [this](const ConversionItem&, double percent) { onProgress(percent); };
    hooks.ended = [this](const ConversionItem& item) { finishConversion(item); };
    hooks.changed = [this](const std::vector<ConversionItem>& items) {
        shell::EventsEmit(context(), "conversions:changed", toJson(items));
    };
    hooks.failed = [this](const ConversionItem& item, bool more) {
        // A failure that ends the queue is told by the queue's own notification.
        if (more)
            notifyUnlessWatched(
                {"Conversion failed", converter::lastElement(item.path) + ": " + firstLine(item.error)});
    };
    hooks.idle = [this](const QueueSummary& summary) {
        if (summary.done + summary.failed == 0) return;  // all cancelled: the person is there
        // Exactly one item in the batch: it is told by name. Since done and failed are not both
        // zero here, an item that did not fail is done. One done and one cancelled make two, and
        // take the summary below.
        if (summary.done + summary.failed + summary.cancelled == 1) {
            if (summary.failed)
                notifyUnlessWatched({"Conversion failed", summary.lastName + ": " + firstLine(summary.lastError)});
            else
                notifyUnlessWatched({"Conversion finished", summary.lastName + " is ready"});
            return;
        }
        // The done count is stated even when it is zero, the others only when they are not: 2
        // done, 1 failed and 0 cancelled give "2 done, 1 failed", and two failures alone give "0
        // done, 2 failed".
        std::string body = count(summary.done, "done");
        if (summary.failed) body += ", " + count(summary.failed, "failed");
        if (summary.cancelled) body += ", " + count(summary.cancelled, "cancelled");
        notifyUnlessWatched({"Conversions finished", body});
    };
    return hooks;
}

// Stays silent before startup, once closing has begun, and while the window has the focus, since
// the page then shows the result itself.
void App::notifyUnlessWatched(shell::Notice notice) {
    shell::Context ctx = context();
    if (!ctx || ctx.stop.stop_requested() || ctx.runtime->windowFocused()) return;
    logf("[vidmora] notification: {}: {}", notice.title, notice.body);
    ctx.runtime->notify(notice);
}

// Returns once the item is in the queue, not when it is converted. An empty Error means accepted;
// the paths stay empty in the answer, and the outcome comes later with the "conversion:done" event
// and through GetConversionProgress.
ConvertResult App::Convert(const std::string& inputPath, const std::string& outputDir, bool useHardware) {
    logf("[vidmora] Convert called: inputPath={} outputDir={}", quote(inputPath), quote(outputDir));
    if (inputPath.empty()) return {.Error = "No input file selected"};

    const std::string outDir = converter::outputFolderFor(inputPath, outputDir);
    if (outputDir.empty()) logf("[vidmora] outputDir empty, using input dir: {}", quote(outDir));
    // Made before the item is queued, so a folder that cannot be created is answered in this call
    // and not as a failed conversion later.
    if (auto made = backends_.ensureOutputDir(outDir); !made) {
        logf("[vidmora] EnsureOutputDir failed: {}", made.error().message());
        return {.Error = "Failed to create output dir: " + made.error().message()};
    }

    auto id = queue_.enqueueOne({.input = inputPath, .outputDir = outDir, .useHardware = useHardware});
    if (!id) {
        logf("[vidmora] Convert refused: {}", id.error().message());
        return {.Error = id.error().message()};
    }
    // Looked up for the log's wording only. The worker may already have taken the item, so
    // anything but Waiting is logged as started.
    auto item = queue_.item(*id);
    const bool waiting = item && item->state == ItemState::Waiting;
    logf("[vidmora] Convert returning (conversion task {})", waiting ? "queued" : "started");
    return {};
}

// One bad source does not stop the others. It is passed on as a Rejected entry with its reason, in
// its place among the jobs: if the second of three files has no usable folder, the queue gets a
// job, a Rejected and a job. The ids returned are the queue's.
std::vector<std::int64_t> App::EnqueueConversions(const std::vector<std::string>& paths, const std::string& outputDir,
                                                  bool useHardware) {
    logf("[vidmora] EnqueueConversions called: {} source(s), outputDir={}", paths.size(), quote(outputDir));
    std::vector<ConversionQueue::Source> sources;
    for (SourceFile& file : expandSources(paths)) {
        if (!file.error.empty()) {
            sources.emplace_back(Rejected{std::move(file.path), std::move(file.error)});
            continue;
        }
        // Worked out for each file, because with an empty outputDir the folder depends on where
        // that file lies.
        std::string outDir = converter::outputFolderFor(file.path, outputDir);
        if (auto made = backends_.ensureOutputDir(outDir); !made) {
            sources.emplace_back(
                Rejected{std::move(file.path), "Failed to create output dir: " + made.error().message()});
            continue;
        }
        // The path is moved only now; the folder check and both Rejected branches above still
        // needed it.
        sources.emplace_back(
            ConversionJob{.input = std::move(file.path), .outputDir = std::move(outDir), .useHardware = useHardware});
    }
    return queue_.enqueue(std::move(sources));
}

std::vector<ConversionItem> App::GetConversions() const { return queue_.items(); }

Result<void> App::CancelConversion(std::int64_t id) {
    logf("[vidmora] CancelConversion({})", id);
    return queue_.cancel(id);
}

void App::CancelAllConversions() {
    logLine("[vidmora] CancelAllConversions");
    queue_.cancelAll();
}

Result<void> App::ShowInFolder(std::int64_t id) {
    auto item = queue_.item(id);
    if (!item) return fail("no conversion with id " + std::to_string(id));
    // finishConversion likewise reads videoPath only from a Done item; in the other states there
    // is no finished file to show.
    if (item->state != ItemState::Done) return fail("conversion " + std::to_string(id) + " has no output yet");
    return backends_.showInFolder(item->videoPath);
}

Result<std::vector<std::string>> App::SelectVideoFiles() {
    static const shell::OpenFileOptions options{.title = "Select Video Files", .filters = videoFileDialog().filters};
    return shell::OpenMultipleFilesDialog(context(), options);
}

bool App::conversionRunning() const { return queue_.busy(); }

// Runs as the queue's engine hook. An error returned here, from the preset or from the conversion,
// goes back to the queue as the item's result.
Result<Converted> App::runConversion(std::stop_token cancel, const ConversionJob& job,
                                     const std::function<void(double)>& onProgress) {
    logf("[vidmora] starting conversion task: base={}, hardware={}", quote(job.names.stem()), job.useHardware);
    // Chosen here, not when the item is added: the first hardware preset of a process probes
    // the machine's encoders, which takes a moment, and the page's call answers at once.
    // The item's cancel ends the encoder probes too: quitting must not wait for their limits.
    Result<converter::Preset> preset = job.useHardware ? backends_.hardwarePreset(cancel) : backends_.softwarePreset();
    if (!preset) return std::unexpected(preset.error());
    // cancel is moved at its last use; the preset line above still needs it for the encoder
    // probes.
    return backends_.convert(std::move(cancel), job.input, job.names, *preset, onProgress);
}

// Each state other than Done takes the error branch, so a cancelled item also reaches the page
// through the "error" key. vtt_path is left out when there are no subtitles, so the page has to
// allow for a missing key.
void App::finishConversion(const ConversionItem& item) {
    json::object done;
    if (item.state != ItemState::Done) {
        progress_.finishError(item.error);
        done["error"] = item.error;
    } else {
        progress_.finishDone(item.videoPath, item.vttPath);
        done["video_path"] = item.videoPath;
        if (!item.vttPath.empty()) done["vtt_path"] = item.vttPath;
    }
    // Sent after progress_ has been settled: a page that polls on receiving the event finds the
    // final state, not "converting".
    shell::EventsEmit(context(), "conversion:done", done);
}

// The state is stored before the event goes out, so polling and listening pages agree.
void App::onProgress(double percent) {
    progress_.setProgress(percent);
    logf("[vidmora] onProgress({:.2f}%)", percent);
    shell::EventsEmit(context(), "conversion:progress", percent);
}

// Meant to be polled, so its log line is held back while converting. The answer itself is fresh on
// each call.
json::object App::GetConversionProgress() {
    ProgressSnapshot snap = progress_.snapshot();
    const auto now = backends_.now().time_since_epoch().count();
    const auto last = lastProgressLog_.load();
    // lastProgressLog_ holds a bare tick count, so the two seconds are turned into the same
    // clock's ticks before comparing.
    const auto twoSeconds =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(2)).count();
    // A status other than "converting" is logged on each call, and 0 stands for nothing logged
    // yet. With a poll every 0.5 s during a conversion, a line at 10.0 s is followed by one at
    // 12.5 s, because at 12.0 s the gap equals two seconds and does not exceed them.
    bool shouldLog = snap.status != "converting" || last == 0 || now - last > twoSeconds;
    if (shouldLog) {
        lastProgressLog_.store(now);
        logf("[vidmora] GetConversionProgress -> progress={:.2f} status={} error={}", snap.progress, quote(snap.status),
             quote(snap.error));
    }
    return toJson(snap);
}

// Joins two sources: the port and folder are the saved settings, while the URL, the errors, the
// announced name and the held flag describe the server as it is now.
ServerConfig App::GetServerConfig() {
    auto settings = backends_.loadServerSettings();
    auto state = backends_.serverState();
    auto announced = backends_.announceState();
    return {.Port = settings.Port,
            .MediaFolder = settings.MediaFolder,
            .ServerURL = state.url,
            .ServerError = state.error,
            .AnnouncedAs = announced.publishedAs,
            .AnnounceError = announced.error,
            .PortHeld = state.portHeld};
}

Result<void> App::SetServerConfig(std::int64_t port, const std::string& mediaFolder) {
    // Held to the end, so two changes, or a change and startup, cannot mix their save, stop and
    // start steps.
    std::lock_guard lock(serverMutex_);
    // A folder that cannot be served is refused before anything is saved or restarted: people
    // learn it here, not from an empty list on their phone.
    if (auto usable = backends_.checkMediaFolder(mediaFolder); !usable) return usable;
    // Saved before the running server is touched: if saving fails, the old server goes on with the
    // old settings.
    if (auto saved = backends_.saveServerSettings({.Port = port, .MediaFolder = mediaFolder}); !saved) return saved;
    backends_.stopServer();
    // The answer below says only that the settings were taken. How the server fares on the new
    // port is read through GetServerConfig, in server_error.
    backends_.startServer(port);
    return ok();
}

namespace {

// All or nothing: one entry that is not a string refuses the whole list, so no caller works on
// part of it. An empty array is valid and gives an empty list.
Result<std::vector<std::string>> pathList(std::string_view method, const json::value& value) {
    const std::string wrong = fmt::format("{}: argument 1 must be a list of paths", method);
    if (!value.is_array()) return fail(wrong);
    std::vector<std::string> paths;
    for (const json::value& v : value.get_array()) {
        if (!v.is_string()) return fail(wrong);
        paths.emplace_back(v.get_string());
    }
    return paths;
}

}  // namespace

// The strings are the names the page calls. Lambdas that use the App hold it by shared_ptr, so it
// lives at least as long as the table does.
std::vector<shell::Method> boundMethods(const std::shared_ptr<App>& app) {
    // Turns a dialog's path into JSON and hands an error on unchanged, so the call fails for the
    // page with the same message.
    auto text = [](Result<std::string> r) -> Result<json::value> {
        if (!r) return std::unexpected(r.error());
        return json::value(*r);
    };
    return {
        shell::bindMethod("SelectVideoFile", [app, text] { return text(app->SelectVideoFile()); }),
        shell::bindMethod("SelectOutputFolder", [app, text] { return text(app->SelectOutputFolder()); }),
        shell::bindMethod("Convert",
                          [app](std::string inputPath, std::string outputDir, bool useHardware) {
                              // Convert's failures travel in the object's "error" key, so the call
                              // itself succeeds, unlike the methods that return a Result.
                              return toJson(app->Convert(inputPath, outputDir, useHardware));
                          }),
        shell::bindMethod("GetConversionProgress", [app] { return json::value(app->GetConversionProgress()); }),
        shell::bindMethod("GetServerConfig", [app] { return toJson(app->GetServerConfig()); }),
        shell::bindMethod(
            "SetServerConfig",
            [app](std::int64_t port, std::string mediaFolder) { return app->SetServerConfig(port, mediaFolder); }),
        shell::bindMethod("SelectMediaFolder", [app, text] { return text(app->SelectMediaFolder()); }),
        shell::bindMethod("UsingBundledFFmpeg", [app] { return json::value(app->UsingBundledFFmpeg()); }),
        shell::bindMethod("OpenServerPage", [app] { return app->OpenServerPage(); }),
        shell::bindMethod("EnqueueConversions",
                          [app](json::value paths, std::string outputDir, bool useHardware) -> Result<json::value> {
                              // The list arrives as raw JSON, so its shape is checked here, before
                              // anything is queued.
                              auto list = pathList("EnqueueConversions", paths);
                              if (!list) return std::unexpected(list.error());
                              json::array ids;
                              for (std::int64_t id : app->EnqueueConversions(*list, outputDir, useHardware))
                                  ids.emplace_back(id);
                              return json::value(std::move(ids));
                          }),
        // Only looks at the paths, so the page can tell a folder from another file before it
        // adds anything to the list.
        shell::bindMethod(
            "ClassifyPaths",
            [](json::value paths) -> Result<json::value> {
                auto list = pathList("ClassifyPaths", paths);
                if (!list) return std::unexpected(list.error());
                // One entry for each path, in the order given and with the path repeated, so the
                // page can match answers to what it asked.
                json::array out;
                for (const std::string& path : *list)
                    out.emplace_back(json::object{{"path", path}, {"kind", kindName(classifyPath(path))}});
                return json::value(std::move(out));
            }),
        shell::bindMethod("GetConversions", [app] { return toJson(app->GetConversions()); }),
        shell::bindMethod("CancelConversion", [app](std::int64_t id) { return app->CancelConversion(id); }),
        shell::bindMethod("CancelAllConversions", [app] { app->CancelAllConversions(); }),
        shell::bindMethod("ShowInFolder", [app](std::int64_t id) { return app->ShowInFolder(id); }),
        shell::bindMethod("SelectVideoFiles",
                          [app]() -> Result<json::value> {
                              auto paths = app->SelectVideoFiles();
                              if (!paths) return std::unexpected(paths.error());
                              json::array out;
                              for (auto& p : *paths) out.emplace_back(p);
                              return json::value(std::move(out));
                          }),
    };
}

// Blocks with no time limit, so the queue should be stopped first, as the callback set in startup
// does when the window closes; otherwise this waits for the conversions to finish. It returns at
// once when no task is running.
void waitForConversionTasks() {
    auto& tasks = conversionTasks();
    std::unique_lock lock(tasks.mutex);
    // The condition is tested before sleeping and after each wake-up, so a task that ended earlier
    // is not missed and one of several ending does not release the wait.
    tasks.idle.wait(lock, [&] { return tasks.running == 0; });
}

}  // namespace vidmora::app
