#include "server/listing.h"

#include "base/file_io.h"
#include "base/json_wire.h"
#include "base/video_extensions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace vidmora::server {

namespace {

enum class Kind : unsigned char { Folder, Video, Subtitle };

// A listed entry: where its name sits in the arena that holds all the names, and the name's
// first 16 bytes as two big-endian numbers (zero-padded) so that most comparisons while
// sorting are two integer compares rather than a call to memcmp.
struct Entry {
    std::uint64_t head0, head1;
    std::uint32_t offset;
    std::uint16_t length;  // a name has at most 255 bytes
    Kind kind;
};

std::uint64_t bigEndian8(std::string_view text, std::size_t from) {
    std::uint64_t value = 0;
    if (from < text.size()) std::memcpy(&value, text.data() + from, std::min<std::size_t>(8, text.size() - from));
    if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
    return value;
}

// The entries in byte order of their names, and the names.
struct Entries {
    std::string arena;
    std::vector<Entry> list;

    std::string_view name(const Entry& e) const { return std::string_view(arena).substr(e.offset, e.length); }

    void add(std::string_view name, Kind kind) {
        list.push_back({bigEndian8(name, 0), bigEndian8(name, 8), static_cast<std::uint32_t>(arena.size()),
                        static_cast<std::uint16_t>(name.size()), kind});
        arena.append(name);
    }

    // A zero pad sorts before every byte a name can hold (names hold no NUL), just as a
    // shorter name sorts before a longer one it begins.
    void sort() {
        std::sort(list.begin(), list.end(), [this](const Entry& a, const Entry& b) {
            if (a.head0 != b.head0) return a.head0 < b.head0;
            if (a.head1 != b.head1) return a.head1 < b.head1;
            if (a.length <= 16 || b.length <= 16) return a.length < b.length;
            return name(a).substr(16) < name(b).substr(16);
        });
    }
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

enum class FileKind { Folder, Other, Skip };

// The entry's own kind, links not followed. The kind readdir reports saves a stat per entry;
// only file systems that leave it unknown pay for one.
FileKind kindOf(int dirFd, const dirent& entry) {
    switch (entry.d_type) {
        case DT_DIR:
            return FileKind::Folder;
        case DT_LNK:
            return FileKind::Skip;
        case DT_UNKNOWN:
            break;
        default:
            return FileKind::Other;
    }
    struct stat st {};
    if (::fstatat(dirFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return FileKind::Skip;
    return S_ISDIR(st.st_mode) ? FileKind::Folder : FileKind::Other;
}

// Video or subtitle by the part from the last "." on, in any case; nullopt for anything else.
std::optional<Kind> fileKind(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view ext = name.substr(dot);
    std::array<char, 8> lower{};
    if (ext.size() > lower.size()) return std::nullopt;  // longer than any known extension
    for (std::size_t i = 0; i < ext.size(); ++i) {
        const char c = ext[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;  // ASCII only: so are the extensions
    }
    const std::string_view key(lower.data(), ext.size());
    if (key == ".vtt") return Kind::Subtitle;
    for (const VideoExtension& video : kVideoExtensions)
        if (key == video.extension) return Kind::Video;
    return std::nullopt;
}

// The folder's listed entries in byte order of their names.
Result<Entries> readEntries(const std::string& folder) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return fail(pathError("open", folder, errno));
    const int dirFd = ::dirfd(dir.get());
    // Without search permission no entry's details can be read, so none is listed. One
    // probe tells, as the lookup of "." needs the same permission as any name in the folder.
    struct stat self {};
    const bool searchable = ::fstatat(dirFd, ".", &self, AT_SYMLINK_NOFOLLOW) == 0;

    Entries entries;
    for (;;) {
        errno = 0;  // readdir tells the end from a failure only through errno
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name.front() == '.' || !searchable) continue;  // "." and ".." too
        const FileKind kind = kindOf(dirFd, *entry);
        if (kind == FileKind::Skip) continue;
        if (kind == FileKind::Folder) {
            entries.add(name, Kind::Folder);
        } else if (auto file = fileKind(name)) {
            entries.add(name, *file);
        }
    }
    if (int err = errno; err != 0) return fail(pathError("readdirent", folder, err));
    entries.sort();
    return entries;
}

std::string escaped(std::string_view text) {
    std::string out;
    appendJsonString(out, text);
    return out;
}

}  // namespace

std::string_view emptyListingJson() { return R"({"parentPath":null,"folders":[],"videos":[],"vtts":[]})"; }

Result<std::string> listingJson(const ListingPlace& place) {
    auto entries = readEntries(place.folder);
    if (!entries) return fail(entries.error());

    // Every identifier and path is a fixed prefix ending in "/" followed by the name. The
    // escaping works rune by rune and "/" never continues a rune, so the prefixes are escaped
    // once and each name once, and the pieces joined give the same text as escaping the whole.
    const std::string rel(place.rel);
    const std::string folderPrefix = escaped(rel.empty() ? "/" : "/" + rel + "/");
    const std::string filePrefix = escaped(rel.empty() ? "" : rel + "/");
    const std::string pathPrefix = escaped(place.folder == "/" ? "/" : place.folder + "/");
    auto open = [](const std::string& quoted) { return std::string_view(quoted).substr(0, quoted.size() - 1); };

    std::string out;
    // Room for names that need no escapes; pages never written to cost nothing.
    out.reserve(64 + entries->list.size() * (48 + folderPrefix.size() + filePrefix.size() + pathPrefix.size()) +
                entries->arena.size() * 3);
    out += "{\"parentPath\":";
    if (place.parentPath)
        appendJsonString(out, *place.parentPath);
    else
        out += "null";

    std::string name;
    auto section = [&](const char* head, Kind kind) {
        out += head;
        bool first = true;
        for (const Entry& entry : entries->list) {
            if (entry.kind != kind) continue;
            name.clear();
            appendJsonString(name, entries->name(entry));
            const std::string_view bare = std::string_view(name).substr(1);  // name without its opening quote
            out += first ? "{\"id\":" : ",{\"id\":";
            first = false;
            out += open(kind == Kind::Folder ? folderPrefix : filePrefix);
            out += bare;
            out += ",\"name\":";
            out += name;
            if (kind != Kind::Folder) {
                out += ",\"path\":";
                out += open(pathPrefix);
                out += bare;
            }
            out += '}';
        }
        out += ']';
    };
    section(",\"folders\":[", Kind::Folder);
    section(",\"videos\":[", Kind::Video);
    section(",\"vtts\":[", Kind::Subtitle);
    out += '}';
    return out;
}

}  // namespace vidmora::server
