/*
 * Fills the application object's table of replaceable functions with the real converter, media
 * server and shell calls. Most slots take the real function as it is; converting and starting the
 * server are wrapped, to add a fact or a log line around the plain call. Slots not assigned here
 * keep the defaults the struct gives them.
 */
#include "app/backends.h"

#include "base/log.h"
#include "converter/bin.h"
#include "converter/hardware_encoder.h"
#include "server/player.h"
#include "shell/browser.h"
#include "shell/file_manager.h"

#include <algorithm>

namespace vidmora::app {

Backends realBackends() {
    Backends b;
    b.convert = [](std::stop_token cancel, const std::string& input, const converter::OutputNames& names,
                   const converter::Preset& preset, std::function<void(double)> onProgress) -> Result<Converted> {
        // The run's arguments say whether the video stream was copied rather than encoded.
        converter::RunStats stats;
        auto files = converter::convertToMP4(cancel, input, names, preset, onProgress, {.stats = &stats});
        if (!files) return std::unexpected(files.error());
        const auto& args = stats.ffmpegArgs;
        // Looks at neighbouring arguments, so the flag and its value must stand side by side:
        // `-c:v copy` matches, while `-c:v libx264 -c:a copy` does not, as copied audio alone
        // doesn't count.
        const bool copied = std::ranges::adjacent_find(args, [](const std::string& flag, const std::string& value) {
                                return flag == "-c:v" && value == "copy";
                            }) != args.end();
        return Converted{*files, copied};
    };
    b.ensureOutputDir = converter::EnsureOutputDir;
    b.softwarePreset = converter::DefaultPreset;
    b.hardwarePreset = converter::HardwarePreset;
    b.usingBundledFFmpeg = converter::UsingBundledFFmpeg;
    b.showInFolder = shell::showInFileManager;
    b.loadServerSettings = server::LoadConfig;
    b.saveServerSettings = server::SaveConfig;
    b.startServer = [](std::int64_t port) {
        server::Start(port);
        // Asked after the start, since the address comes from the server's status; an empty one
        // logs nothing.
        if (const std::string url = server::Status().url; !url.empty())
            logf("[vidmora] {}", server::playerInvitation(url));
    };
    b.stopServer = server::Stop;
    b.serverState = server::Status;
    b.announceState = server::mdnsAnnounceState;
    b.openInBrowser = shell::OpenInDefaultBrowser;
    return b;
}

}  // namespace vidmora::app
