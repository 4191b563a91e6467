/*
 * Finds, reads, checks and writes the settings file. Loading runs from configPath, which creates
 * the folder, through readConfigFile to decodeConfig, where a Boost.JSON parser feeds its events
 * to ConfigHandler and the handler fills a Config. A value of the wrong type for a setting stops
 * the parse, and the defaults are then used whole. The port's lower bound is applied later, in
 * readConfigFile, so decodeConfig on its own can return a zero or negative port. Saving goes
 * through encodeConfig to an atomic replace. SaveConfig does not call CheckMediaFolder, so a
 * caller that wants the check runs it first.
 */
#include "server/config.h"

#include "base/file_io.h"
#include "base/json_wire.h"
#include "base/log.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdlib>

namespace vidmora::server {

namespace {

constexpr Platform kThisPlatform =
#ifdef __APPLE__
    Platform::MacOS;
#else
    Platform::Linux;
#endif

Result<std::string> homeDir(const EnvLookup& env) {
    std::optional<std::string> home = env("HOME");
    if (!home || home->empty()) return fail("$HOME is not defined");
    return *home;
}

Result<std::string> userConfigDir(Platform platform, const EnvLookup& env) {
    if (platform == Platform::Linux) {
        std::optional<std::string> xdg = env("XDG_CONFIG_HOME");
        if (xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
        auto home = homeDir(env);
        if (!home) return home;
        return *home + "/.config";
    }
    auto home = homeDir(env);
    if (!home) return home;
    return *home + "/Library/Application Support";
}

std::optional<std::string> realEnv(std::string_view name) {
    // getenv needs a NUL-terminated name, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Event handler for boost::json::basic_parser: it reads the settings straight from the
// parse events, which lets key matching ignore case, lets a later duplicate win, and tells
// a whole number apart from one written with a fraction or exponent.
class ConfigHandler {
public:
    // -1 converts to the largest size_t, so the parser sets no limit of its own; kMaxConfigBytes
    // bounds the text when it comes from readConfigFile.
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    // The port starts at 0 rather than the default, so a file without the key reaches
    // readConfigFile as 0 and becomes kDefaultPort there.
    Config config{0, {}};
    std::string problem;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    // The outermost object is the settings record; a deeper one is let through when it belongs to
    // an unknown key, and the depth checks then skip its contents.
    bool on_object_begin(boost::system::error_code& ec) {
        if (depth_ == 0) {
            ++depth_;
            return true;
        }
        if (!acceptComposite("object", ec)) return false;
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        --depth_;
        return true;
    }
    bool on_array_begin(boost::system::error_code& ec) {
        if (depth_ == 0) return reject("cannot read an array as the settings object", ec);
        if (!acceptComposite("array", ec)) return false;
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        --depth_;
        return true;
    }

    bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
        // Keys of nested objects are left out: in {"x":{"port":1}} the inner port arrives at depth
        // 2 and sets nothing.
        if (depth_ == 1) key_.append(s);
        return true;
    }
    bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
        if (depth_ == 1) {
            key_.append(s);
            if (equalsFold(key_, "port"))
                target_ = Target::Port;
            else if (equalsFold(key_, "media_folder"))
                target_ = Target::Folder;
            else
                target_ = Target::None;
            // Cleared here because the next key, possibly in pieces, is appended to the same
            // buffer.
            key_.clear();
        }
        return true;
    }

    bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
        if (depth_ == 1 && target_ == Target::Folder) text_.append(s);
        return true;
    }
    bool on_string(std::string_view s, std::size_t, boost::system::error_code& ec) {
        if (depth_ == 0) return reject("cannot read a string as the settings object", ec);
        if (depth_ != 1) return true;
        if (target_ == Target::Port) return reject("port must be a whole number, not a string", ec);
        if (target_ == Target::Folder) {
            text_.append(s);
            config.MediaFolder = std::move(text_);
            // A moved-from string has unspecified contents; without the clear, a second
            // media_folder value could be appended to leftovers.
            text_.clear();
        }
        target_ = Target::None;
        return true;
    }

    bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t i, std::string_view, boost::system::error_code& ec) {
        if (depth_ == 0) return reject("cannot read a number as the settings object", ec);
        if (depth_ != 1) return true;
        if (target_ == Target::Folder) return reject("media_folder must be a string, not a number", ec);
        if (target_ == Target::Port) config.Port = i;
        target_ = Target::None;
        return true;
    }
    // Boost.JSON sends an integer here when it is above the int64 range but fits uint64, such as
    // 9223372036854775808.
    bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code& ec) {
        return number("port does not fit a signed 64-bit integer", ec);
    }
    // A number with a fraction or exponent arrives here even when its value is whole: 8080.0 and
    // 8e3 are both refused as a port.
    bool on_double(double, std::string_view, boost::system::error_code& ec) {
        return number("port must be a whole number without fraction or exponent", ec);
    }
    bool on_bool(bool, boost::system::error_code& ec) { return scalar("a boolean", ec); }
    bool on_null(boost::system::error_code& ec) {
        if (depth_ == 0) return reject("cannot read null as the settings object", ec);
        if (depth_ == 1) target_ = Target::None;  // null leaves the value as it is
        return true;
    }
    bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_comment(std::string_view, boost::system::error_code&) { return true; }

private:
    enum class Target { None, Port, Folder };

    // The sizes are compared first: strncasecmp over a.size() characters would also match a longer
    // b, and could read past a shorter one that has no NUL.
    static bool equalsFold(std::string_view a, std::string_view b) {
        return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
    }
    // Setting ec and returning false stops the parser at this event; decodeConfig then reports
    // `problem` instead of Boost's general syntax message.
    bool reject(std::string message, boost::system::error_code& ec) {
        problem = std::move(message);
        ec = boost::json::error::syntax;
        return false;
    }
    // Judges an object or array before depth_ goes up, while depth_ still tells where the value
    // stands. Under an unknown key it is accepted and its values ignored, though they must still
    // be valid JSON.
    bool acceptComposite(const char* kind, boost::system::error_code& ec) {
        if (depth_ == 1 && target_ == Target::Port)
            return reject(std::string("port must be a whole number, not an ") + kind, ec);
        if (depth_ == 1 && target_ == Target::Folder)
            return reject(std::string("media_folder must be a string, not an ") + kind, ec);
        if (depth_ == 1) target_ = Target::None;
        return true;
    }
    // Takes the numbers that cannot be stored as a port. An unknown key may hold one, so {"x":1.5}
    // passes.
    bool number(const char* portProblem, boost::system::error_code& ec) {
        if (depth_ == 0) return reject("cannot read a number as the settings object", ec);
        if (depth_ != 1) return true;
        if (target_ == Target::Port) return reject(portProblem, ec);
        if (target_ == Target::Folder) return reject("media_folder must be a string, not a number", ec);
        return true;
    }
    bool scalar(const char* what, boost::system::error_code& ec) {
        if (depth_ == 0) return reject(std::string("cannot read ") + what + " as the settings object", ec);
        if (depth_ != 1) return true;
        if (target_ == Target::Port) return reject(std::string("port must be a whole number, not ") + what, ec);
        if (target_ == Target::Folder) return reject(std::string("media_folder must be a string, not ") + what, ec);
        return true;
    }

    // 0 outside the settings object, 1 directly inside it, more within nested values; a value can
    // be a setting only at depth 1.
    int depth_ = 0;
    Target target_ = Target::None;
    std::string key_;
    std::string text_;
};

}  // namespace

Result<std::string> configFilePath(Platform platform, const EnvLookup& env) {
    auto dir = userConfigDir(platform, env);
    if (!dir) return dir;
    return *dir + "/vidmora/server.json";
}

Result<std::string> configPath() {
    auto dir = userConfigDir(kThisPlatform, realEnv);
    if (!dir) return dir;
    std::string folder = *dir + "/vidmora";
    if (auto made = mkdirAll(folder, 0755); !made) return fail(made.error());
    return folder + "/server.json";
}

std::string encodeConfig(const Config& config) {
    boost::json::object record;
    record["port"] = config.Port;
    record["media_folder"] = config.MediaFolder;
    return toIndentedJson(record, 2);
}

Result<Config> decodeConfig(std::string_view text) {
    boost::json::basic_parser<ConfigHandler> parser(boost::json::parse_options{});
    boost::system::error_code ec;
    // The false says no more input follows, so text that breaks off is an error rather than a
    // pause.
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    // write_some stops after the first complete value without complaint, so leftover text, as in
    // "{} x", has to be caught here.
    if (!ec && used < text.size()) ec = boost::json::error::extra_data;
    if (ec) {
        if (!parser.handler().problem.empty()) return fail(parser.handler().problem);
        return fail(Error(ec.message()));
    }
    return parser.handler().config;
}

Result<std::string> configFilePath() { return configFilePath(kThisPlatform, realEnv); }

ConfigRead readConfigFile(const std::string& path) {
    ConfigRead read;
    auto data = readRegularFile(path, kMaxConfigBytes);
    if (!data) {
        if (!data.error().is(std::errc::no_such_file_or_directory))
            read.problem = "[server] load config: " + data.error().message();
        return read;
    }
    auto config = decodeConfig(*data);
    if (!config) {
        // Settings read before the error are dropped too: {"port":9000,"media_folder":5} gives
        // port 8765, not 9000.
        read.problem = "[server] parse config: " + config.error().message();
        return read;
    }
    // Covers a missing or null port, still 0 from decodeConfig, as well as a written 0 or
    // negative: -5 becomes 8765.
    if (config->Port <= 0) config->Port = kDefaultPort;
    read.config = std::move(*config);
    return read;
}

Config LoadConfig() {
    auto path = configPath();
    if (!path) {
        logf("[server] config path: {}", path.error().message());
        return Config{};
    }
    ConfigRead read = readConfigFile(*path);
    if (!read.problem.empty()) logLine(read.problem);
    return read.config;
}

Result<void> SaveConfig(const Config& config) {
    auto path = configPath();
    if (!path) return fail(path.error());
    return replaceFileAtomically(*path, encodeConfig(config), 0644);
}

Result<void> CheckMediaFolder(const std::string& folder) {
    // Must come before front(), which is undefined on an empty string.
    if (folder.empty()) return ok();
    // The headless server runs from another folder: a relative path would name another place.
    if (folder.front() != '/') return fail("The media folder must be a full path, not " + folder);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        // Saved at once, as building the messages may change errno.
        const int err = errno;
        // ENOTDIR means a file stands where the path needs a folder, so for the user the folder
        // does not exist either.
        if (err == ENOENT || err == ENOTDIR)
            return fail(Error("The folder " + folder + " does not exist", Error::fromErrno(err)));
        return fail(Error::wrap("The folder " + folder + " cannot be read: ", Error::fromErrno(err)));
    }
    if (!S_ISDIR(st.st_mode)) return fail(folder + " is not a folder");
    // stat needs no read permission on the folder itself, so opening it is what shows whether it
    // can be listed.
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return fail(Error::wrap("The folder " + folder + " cannot be read: ", Error::fromErrno(errno)));
    ::closedir(dir);
    return ok();
}

}  // namespace vidmora::server
