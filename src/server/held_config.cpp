#include "server/held_config.h"

#include <atomic>
#include <memory>
#include <utility>

namespace vidmora::server {

namespace {

std::atomic<std::shared_ptr<const std::string>>& folderOverride() {
    static auto* value = new std::atomic<std::shared_ptr<const std::string>>();
    return *value;
}

}  // namespace

void overrideMediaFolder(std::optional<std::string> folder) {
    folderOverride().store(folder ? std::make_shared<const std::string>(std::move(*folder)) : nullptr);
}

Config currentConfig() {
    Config config = LoadConfig();
    if (auto folder = folderOverride().load()) config.MediaFolder = *folder;
    return config;
}

}  // namespace vidmora::server
