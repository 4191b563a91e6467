#include "app/backends.h"

#include "base/log.h"
#include "converter/bin.h"
#include "converter/ffmpeg.h"
#include "server/config.h"
#include "server/player.h"
#include "server/server.h"

namespace vidmora::app {

Backends realBackends() {
    Backends b;
    b.convert = [](std::stop_token cancel, const std::string& input, const std::string& outputDir,
                   const std::string& base, const converter::Preset& preset,
                   std::function<void(double)> onProgress) -> Result<ConvertedFiles> {
        auto out = converter::ConvertToMP4WithBase(cancel, input, outputDir, base, preset, std::move(onProgress));
        if (!out) return std::unexpected(out.error());
        return ConvertedFiles{out->videoPath, out->vttPath};
    };
    b.ensureOutputDir = converter::EnsureOutputDir;
    b.softwarePreset = converter::DefaultPreset;
    b.hardwarePreset = converter::HardwarePreset;
    b.usingBundledFFmpeg = converter::UsingBundledFFmpeg;
    b.loadServerSettings = [] {
        auto config = server::LoadConfig();
        return SavedServerSettings{config.Port, config.MediaFolder};
    };
    b.saveServerSettings = [](const SavedServerSettings& s) {
        return server::SaveConfig(server::Config{s.port, s.mediaFolder});
    };
    b.startServer = [](std::int64_t port) {
        server::Start(port);
        if (const std::string url = server::Status().url; !url.empty())
            logf("[vidmora] {}", server::playerInvitation(url));
    };
    b.stopServer = server::Stop;
    b.serverState = [] {
        auto status = server::Status();
        return ServerState{status.url, status.error};
    };
    return b;
}

}  // namespace vidmora::app
