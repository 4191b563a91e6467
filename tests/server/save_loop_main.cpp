// Test helper: saves the settings over and over, alternating two media folders, until it is
// killed. It saves the second folder once, then creates the marker file, so the test knows
// the loop is running before it picks a moment to kill it.
// Usage: settings_save_loop MARKER FOLDER_A FOLDER_B   (HOME says where the settings live)
#include "server/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    using vidmora::server::Config;
    using vidmora::server::SaveConfig;
    if (argc != 4) {
        std::fprintf(stderr, "usage: settings_save_loop MARKER FOLDER_A FOLDER_B\n");
        return 2;
    }
    const Config a{9001, argv[2]};
    const Config b{9002, argv[3]};
    if (!SaveConfig(b)) return 1;
    int marker = ::open(argv[1], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (marker < 0) return 1;
    ::close(marker);
    for (;;) {
        if (!SaveConfig(a) || !SaveConfig(b)) return 1;
    }
}
