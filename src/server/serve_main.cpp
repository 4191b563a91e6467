// vidmora-serve: the media server and its announcement without the window, for a machine that
// only shares a folder. Uses the saved settings; --port and --media override them for this run
// only. SIGINT or SIGTERM stops it gracefully and withdraws the announcement.
#include "base/log.h"
#include "base/version.h"
#include "server/api.h"
#include "server/config.h"
#include "server/player.h"
#include "server/server.h"

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

struct Options {
    std::optional<std::int64_t> port;
    std::optional<std::string> media;
};

void usage(std::FILE* to) {
    std::fputs(
        "usage: vidmora-serve [--port N] [--media DIR]\n"
        "  Serves the media folder over HTTP and announces it through DNS-SD.\n"
        "  Without options the saved settings apply; options count for this run only.\n",
        to);
}

// Accepts "--port N" and "--port=N" (likewise --media).
std::optional<Options> parseArgs(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view name = arg;
        std::optional<std::string_view> value;
        if (auto eq = arg.find('='); eq != std::string_view::npos && arg.starts_with("--")) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        if (name == "-h" || name == "--help") {
            usage(stdout);
            std::exit(0);
        }
        if (name != "--port" && name != "--media") {
            std::fprintf(stderr, "vidmora-serve: unknown option %s\n", argv[i]);
            return std::nullopt;
        }
        if (!value) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vidmora-serve: %s needs a value\n", argv[i]);
                return std::nullopt;
            }
            value = argv[++i];
        }
        if (name == "--media") {
            options.media = std::string(*value);
            continue;
        }
        std::int64_t port = 0;
        auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), port);
        if (ec != std::errc() || end != value->data() + value->size()) {
            std::fprintf(stderr, "vidmora-serve: --port needs a whole number, not %.*s\n",
                         static_cast<int>(value->size()), value->data());
            return std::nullopt;
        }
        options.port = port;
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    if (vidmora::printVersionIfAsked("vidmora-serve", argc, argv)) return 0;
    auto options = parseArgs(argc, argv);
    if (!options) {
        usage(stderr);
        return 2;
    }

    // Blocked before any thread starts, so every thread inherits the mask and sigwait below is
    // the one place these signals arrive.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    using namespace vidmora;
    server::raiseOpenFileLimitForServing();
    const server::Config config = server::LoadConfig();
    if (options->media) server::overrideMediaFolder(*options->media);
    server::Start(options->port.value_or(config.Port));
    const std::string url = server::Status().url;
    if (url.empty()) return 1;
    // On standard output, apart from the log: the one line a user needs.
    std::printf("%s\n", server::playerInvitation(url).c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    logf("[server] {} received, stopping", signal == SIGINT ? "SIGINT" : "SIGTERM");
    server::Stop();
    return 0;
}
