#include "app/app.h"

#include "base/log.h"
#include "base/quote.h"
#include "base/video_extensions.h"
#include "converter/file_names.h"
#include "shell/bind.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace vidmora::app {

namespace json = boost::json;

namespace {

// Counts the conversion tasks still running so the entry can wait for them at quit.
struct TaskCounter {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
};

TaskCounter& conversionTasks() {
    static TaskCounter counter;
    return counter;
}

void conversionTaskEnded() {
    auto& counter = conversionTasks();
    std::lock_guard lock(counter.mutex);
    --counter.running;
    counter.idle.notify_all();
}

// Fails when no thread can be had; the task is then not counted.
Result<void> startConversionTask(const Backends& backends, std::function<void()> task) {
    {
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
        conversionTaskEnded();
        return fail(e.what());
    }
    return ok();
}

// "Video Files (*.mp4, *.mkv, ...)" with the pattern "*.mp4;*.mkv;...".
shell::FileFilter videoFileFilter() {
    std::string names, pattern;
    for (const VideoExtension& video : kVideoExtensions) {
        const std::string glob = "*" + std::string(video.extension);
        if (video.namedInDialog) names += (names.empty() ? "" : ", ") + glob;
        pattern += (pattern.empty() ? "" : ";") + glob;
    }
    return {"Video Files (" + names + ")", pattern};
}

const shell::OpenFileOptions& videoFileDialog() {
    static const shell::OpenFileOptions options{
        .title = "Select Video File",
        .filters = {videoFileFilter(), {"All Files (*.*)", "*.*"}},
    };
    return options;
}

}  // namespace

json::value toJson(const ConvertResult& result) {
    return json::object{{"video_path", result.VideoPath}, {"vtt_path", result.VTTPath}, {"error", result.Error}};
}

json::value toJson(const ServerConfig& config) {
    return json::object{{"port", config.Port},
                        {"media_folder", config.MediaFolder},
                        {"server_url", config.ServerURL},
                        {"server_error", config.ServerError}};
}

App::App(Backends backends, ProgressState& progress) : backends_(std::move(backends)), progress_(progress) {}

std::shared_ptr<App> NewApp() { return std::make_shared<App>(realBackends(), processProgressState()); }

shell::Context App::context() const {
    auto stored = ctx_.load();
    return stored ? *stored : shell::Context{};
}

void App::startup(shell::Context ctx) {
    ctx_.store(std::make_shared<const shell::Context>(std::move(ctx)));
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

ConvertResult App::Convert(const std::string& inputPath, const std::string& outputDir, bool useHardware) {
    logf("[vidmora] Convert called: inputPath={} outputDir={}", quote(inputPath), quote(outputDir));
    if (inputPath.empty()) return {.Error = "No input file selected"};

    std::string outDir = outputDir;
    if (outDir.empty()) {
        outDir = converter::dirName(inputPath);
        logf("[vidmora] outputDir empty, using input dir: {}", quote(outDir));
    }
    if (auto made = backends_.ensureOutputDir(outDir); !made) {
        logf("[vidmora] EnsureOutputDir failed: {}", made.error().message());
        return {.Error = "Failed to create output dir: " + made.error().message()};
    }

    std::string base = converter::baseWithoutExtension(inputPath);
    shell::Context ctx = context();
    progress_.reset();
    logf("[vidmora] starting conversion task: base={}, hardware={}", quote(base), useHardware);
    // The preset is chosen in the task: the first hardware preset of a process probes the
    // machine's encoders, which takes a moment, and Convert answers at once.
    auto started = startConversionTask(
        backends_, [self = shared_from_this(), ctx, inputPath, outDir, base, useHardware]() mutable {
            // Closing the window ends the probes too: quitting must not wait for their limits.
            auto preset = useHardware ? self->backends_.hardwarePreset(ctx.stop) : self->backends_.softwarePreset();
            if (!preset) {
                self->finishConversion(ctx, fail(preset.error()));
                return;
            }
            self->runConversion(std::move(ctx), inputPath, std::move(outDir), std::move(base), std::move(*preset));
        });
    if (!started) {
        // The state already says "converting" and no task will ever end it: it ends here.
        finishConversion(ctx, fail(Error::wrap("start conversion task: ", started.error())));
        logLine("[vidmora] Convert returning (conversion task not started)");
        return {};
    }
    logLine("[vidmora] Convert returning (conversion task started)");
    return {};
}

void App::runConversion(shell::Context ctx, std::string input, std::string outputDir, std::string base,
                        converter::Preset preset) {
    Result<converter::ConvertOutput> result;
    try {
        result = backends_.convert(ctx.stop, input, outputDir, base, preset,
                                   [this, &ctx](double percent) { onProgress(ctx, percent); });
    } catch (const std::exception& e) {
        // Only exhaustion gets here (no memory, no thread for the watcher); unwinding has
        // already killed ffmpeg and removed the progress file. Escaping this detached thread
        // would end the whole process, and the page would wait for a result forever.
        result = fail("conversion: " + std::string(e.what()));
    }
    finishConversion(ctx, result);
}

void App::finishConversion(const shell::Context& ctx, const Result<converter::ConvertOutput>& result) {
    json::object done;
    if (!result) {
        progress_.finishError(result.error().message());
        done["error"] = result.error().message();
    } else {
        progress_.finishDone(result->videoPath, result->vttPath);
        done["video_path"] = result->videoPath;
        if (!result->vttPath.empty()) done["vtt_path"] = result->vttPath;
    }
    shell::EventsEmit(ctx, "conversion:done", done);
}

void App::onProgress(const shell::Context& ctx, double percent) {
    progress_.setProgress(percent);
    logf("[vidmora] onProgress({:.2f}%)", percent);
    shell::EventsEmit(ctx, "conversion:progress", percent);
}

json::object App::GetConversionProgress() {
    ProgressSnapshot snap = progress_.snapshot();
    const auto now = backends_.now().time_since_epoch().count();
    const auto last = lastProgressLog_.load();
    const auto twoSeconds =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(2)).count();
    bool shouldLog = snap.status != "converting" || last == 0 || now - last > twoSeconds;
    if (shouldLog) {
        lastProgressLog_.store(now);
        logf("[vidmora] GetConversionProgress -> progress={:.2f} status={} error={}", snap.progress, quote(snap.status),
             quote(snap.error));
    }
    return toJson(snap);
}

ServerConfig App::GetServerConfig() {
    auto settings = backends_.loadServerSettings();
    auto state = backends_.serverState();
    return {
        .Port = settings.Port, .MediaFolder = settings.MediaFolder, .ServerURL = state.url, .ServerError = state.error};
}

Result<void> App::SetServerConfig(std::int64_t port, const std::string& mediaFolder) {
    std::lock_guard lock(serverMutex_);
    if (auto saved = backends_.saveServerSettings({.Port = port, .MediaFolder = mediaFolder}); !saved) return saved;
    backends_.stopServer();
    backends_.startServer(port);
    return ok();
}

std::vector<shell::Method> boundMethods(const std::shared_ptr<App>& app) {
    auto text = [](Result<std::string> r) -> Result<json::value> {
        if (!r) return std::unexpected(r.error());
        return json::value(*r);
    };
    return {
        shell::bindMethod("SelectVideoFile", [app, text] { return text(app->SelectVideoFile()); }),
        shell::bindMethod("SelectOutputFolder", [app, text] { return text(app->SelectOutputFolder()); }),
        shell::bindMethod("Convert",
                          [app](std::string inputPath, std::string outputDir, bool useHardware) {
                              return toJson(app->Convert(inputPath, outputDir, useHardware));
                          }),
        shell::bindMethod("GetConversionProgress", [app] { return json::value(app->GetConversionProgress()); }),
        shell::bindMethod("GetServerConfig", [app] { return toJson(app->GetServerConfig()); }),
        shell::bindMethod(
            "SetServerConfig",
            [app](std::int64_t port, std::string mediaFolder) { return app->SetServerConfig(port, mediaFolder); }),
        shell::bindMethod("SelectMediaFolder", [app, text] { return text(app->SelectMediaFolder()); }),
        shell::bindMethod("UsingBundledFFmpeg", [app] { return json::value(app->UsingBundledFFmpeg()); }),
    };
}

void waitForConversionTasks() {
    auto& tasks = conversionTasks();
    std::unique_lock lock(tasks.mutex);
    tasks.idle.wait(lock, [&] { return tasks.running == 0; });
}

}  // namespace vidmora::app
