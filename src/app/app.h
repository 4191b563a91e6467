#pragma once
// The one object the page talks to. Of its own it holds only the shell context; the
// conversion progress and the media server live at process level.
#include "app/backends.h"
#include "app/conversion_queue.h"
#include "app/progress_state.h"
#include "base/error.h"
#include "shell/runtime.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vidmora::app {

// The page-facing records keep the field names of the bridge's public API. Convert's answer:
// a refusal in Error, or all empty once the conversion task has started (its files come with
// the conversion:done event).
struct ConvertResult {
    std::string VideoPath;
    std::string VTTPath;
    std::string Error;
};
boost::json::value toJson(const ConvertResult& result);

// GetServerConfig's answer: the saved settings (server::Config) beside the running server's
// status (server::ServerStatus) and its announcement's (server::AnnounceState).
struct ServerConfig {
    std::int64_t Port = 0;
    std::string MediaFolder;
    std::string ServerURL;
    std::string ServerError;
    std::string AnnouncedAs;
    std::string AnnounceError;
    bool PortHeld = false;  // server_error is about another program holding the port
};
boost::json::value toJson(const ServerConfig& config);

class App : public std::enable_shared_from_this<App> {
public:
    // Always owned by a shared_ptr: conversion tasks keep it alive.
    // Tests hand in fakes and a progress record of their own; NewApp wires the real ones.
    App(Backends backends, ProgressState& progress);

    // The start-up hook: stores the context first, then starts the media server.
    void startup(shell::Context ctx);

    Result<std::string> SelectVideoFile();
    Result<std::string> SelectOutputFolder();
    // The queue's one-file case: same answers and events as a lone conversion.
    ConvertResult Convert(const std::string& inputPath, const std::string& outputDir, bool useHardware);
    boost::json::object GetConversionProgress();
    // Files, and folders (their videos one level deep); every source gets a row, those that
    // cannot be converted already failed with the reason. Gives the new rows' ids.
    std::vector<std::int64_t> EnqueueConversions(const std::vector<std::string>& paths, const std::string& outputDir,
                                                 bool useHardware);
    std::vector<ConversionItem> GetConversions() const;
    Result<void> CancelConversion(std::int64_t id);
    void CancelAllConversions();
    Result<void> ShowInFolder(std::int64_t id);
    Result<std::vector<std::string>> SelectVideoFiles();
    // Asked by the window before it closes.
    bool conversionRunning() const;
    ServerConfig GetServerConfig();
    Result<void> SetServerConfig(std::int64_t port, const std::string& mediaFolder);
    Result<std::string> SelectMediaFolder();
    bool UsingBundledFFmpeg();
    // Opens the running server's own address in the default browser; the page names no
    // address, so it cannot have anything else opened.
    Result<void> OpenServerPage();

    shell::Context context() const;

private:
    QueueHooks queueHooks();
    Result<Converted> runConversion(std::stop_token cancel, const ConversionJob& job,
                                    const std::function<void(double)>& onProgress);
    // Records the end of a conversion, then sends conversion:done.
    void finishConversion(const ConversionItem& item);
    void onProgress(double percent);
    void notifyUnlessWatched(shell::Notice notice);

    Backends backends_;
    ProgressState& progress_;
    // Written once by the hook, read from the page's call threads.
    std::atomic<std::shared_ptr<const shell::Context>> ctx_;
    // Zero until the first logged poll; only spaces out a log line, so no lock.
    std::atomic<std::chrono::steady_clock::rep> lastProgressLog_{0};
    // The start-up's start and each settings change (save, stop, start) take turns, so none
    // interleaves with another and the server left running is the last one asked for.
    std::mutex serverMutex_;
    ConversionQueue queue_;
    // Closing the window stops the queue; declared after it so it goes first.
    std::optional<std::stop_callback<std::function<void()>>> stopOnClose_;
};

std::shared_ptr<App> NewApp();

// The methods the page may call; `startup` is not among them.
std::vector<shell::Method> boundMethods(const std::shared_ptr<App>& app);

// Conversion tasks run detached from the page's calls. The entry waits for them after the
// window has closed (which already killed their ffmpeg), so that every run removes its
// temporary files before the process ends.
void waitForConversionTasks();

}  // namespace vidmora::app
