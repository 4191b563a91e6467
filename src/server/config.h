#pragma once
// The media server's two settings, kept in one small JSON file. LoadConfig reads it afresh at
// each call; the endpoints hold what it said and read it again when the file changes
// (held_config.h).
#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vidmora::server {

inline constexpr std::int64_t kDefaultPort = 8765;
// The file holds two values; anything bigger is not ours, and is refused unread.
inline constexpr std::size_t kMaxConfigBytes = 1 << 20;

// The settings file's record (keys "port" and "media_folder"); the endpoints serve by it as
// it is now (currentConfig), the listener by the port it was started with.
struct Config {
    std::int64_t Port = kDefaultPort;
    std::string MediaFolder;
};

enum class Platform { Linux, MacOS };

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Where the settings file lives, computed from the environment only (no file-system access).
// Linux: $XDG_CONFIG_HOME when set and absolute, else $HOME/.config; macOS:
// $HOME/Library/Application Support. Then vidmora/server.json.
// Fails with "$HOME is not defined" when the home folder is needed but unset or empty.
Result<std::string> configFilePath(Platform platform, const EnvLookup& env);

// The settings file's path for this machine; creates its folder (mode 0755) on every call, so
// a save can write there and a person finds where the file goes.
Result<std::string> configPath();
// The same path, creating nothing.
Result<std::string> configFilePath();

// What reading the file at `path` gives: the settings (the defaults on any problem) and the
// log line it deserves ("" for none; a missing file is no problem).
struct ConfigRead {
    Config config;
    std::string problem;
};
ConfigRead readConfigFile(const std::string& path);

// Never fails: any problem gives the defaults (and a log line, except for a missing file).
// Only a regular file of at most kMaxConfigBytes is read; the open never blocks. The port is
// always at least 1.
Config LoadConfig();

// Writes the record as it is (nothing is validated). The file is replaced atomically (see
// replaceFileAtomically): a reader or a crash sees the old settings or the new ones, and a
// failed save leaves the old file as it was.
Result<void> SaveConfig(const Config& config);

// Whether a folder can be served, for refusing it before it is saved: "" (nothing shared) is
// fine; otherwise an absolute path to a folder this process can list. The message is for people.
Result<void> CheckMediaFolder(const std::string& folder);

// The file's exact text form: four lines, two-space indent, no final line feed.
std::string encodeConfig(const Config& config);
// Strict reading into a record whose fields start at zero; the error text is what the
// parse log line shows.
Result<Config> decodeConfig(std::string_view text);

}  // namespace vidmora::server
