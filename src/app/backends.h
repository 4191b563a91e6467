#pragma once
// The outside services the application object drives: the conversion engine and the media
// server. Bundled as replaceable functions so the object's own logic can be tested against
// fakes; `realBackends()` wires the real units.
#include "app/conversion_queue.h"
#include "base/error.h"
#include "converter/conversion.h"
#include "converter/preset.h"
#include "server/config.h"
#include "server/mdns.h"
#include "server/server.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace vidmora::app {

struct Backends {
    // Runs a whole conversion into the names the queue chose; `cancel` kills ffmpeg.
    std::function<Result<Converted>(std::stop_token cancel, const std::string& input,
                                    const converter::OutputNames& names, const converter::Preset& preset,
                                    std::function<void(double)> onProgress)>
        convert;
    std::function<Result<void>(const std::string& dir)> ensureOutputDir;
    std::function<converter::Preset()> softwarePreset;
    // May probe the machine's encoders first; fails only when `cancel` ends that.
    std::function<Result<converter::Preset>(std::stop_token cancel)> hardwarePreset;
    std::function<bool()> usingBundledFFmpeg;
    // Opens the file manager on a written file.
    std::function<Result<void>(const std::string& path)> showInFolder = [](const std::string&) -> Result<void> {
        return fail("no file manager");
    };

    std::function<server::Config()> loadServerSettings;  // never fails: defaults on any problem
    std::function<Result<void>(const server::Config&)> saveServerSettings;
    std::function<void(std::int64_t port)> startServer;
    std::function<void()> stopServer;
    std::function<server::ServerStatus()> serverState;
    std::function<server::AnnounceState()> announceState;
    std::function<Result<void>(const std::string& folder)> checkMediaFolder = server::CheckMediaFolder;

    // Hands an address to the user's default browser.
    std::function<Result<void>(const std::string& uri)> openInBrowser;

    // Runs a conversion task on a thread of its own; throws when no thread can be had.
    std::function<void(std::function<void()>)> startThread = [](std::function<void()> task) {
        std::thread(std::move(task)).detach();
    };

    // Monotonic clock for spacing out the progress poll's log line.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

Backends realBackends();

}  // namespace vidmora::app
