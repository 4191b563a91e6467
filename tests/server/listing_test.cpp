// A large folder's listing, through the real server: the exact bytes must not move when the
// listing code is tuned, so the answer is checked against a reference built here from
// std::filesystem and Boost.JSON, and against the hash of the answer the server gave before.
#include "base/json_wire.h"
#include "server/server.h"

#include "test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vidmora::server {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Part of the pinned result: the size and hash checked at the end of the test hold only for this
// count, these names and these extensions. The five-digit numbers in the names cover values up to
// 99999.
constexpr int kEntries = 10000;

// Every kind of entry the listing tells apart, spread over the folder in an order unrelated
// to the names, with names that need JSON escaping, mixed case and invalid UTF-8.
void makeBigFolder(const fs::path& dir) {
    fs::create_directories(dir);
    // Picked by i / 10 % 10, so the four files of one block of ten share an extension: i = 0 to 3
    // give .mp4, i = 10 to 13 give .MKV. The mixed case makes the listing compare extensions
    // without regard to case.
    static constexpr std::array<const char*, 10> kVideoExt = {".mp4", ".MKV", ".mov", ".Avi",  ".webm",
                                                              ".wmv", ".flv", ".m4v", ".mpeg", ".MPG"};
    // None of these may show up in the listing: only the part from the last dot counts, so
    // ".mp4.bak" is a .bak file, "." is an extension of a lone dot and "" leaves no extension at
    // all.
    static constexpr std::array<const char*, 5> kOtherExt = {".srt", ".txt", "", ".", ".mp4.bak"};
    // The last bytes matter here: \xff is never valid UTF-8, and \xc3 opens a two-byte sequence
    // that the following dot breaks off.
    static constexpr std::array<const char*, 12> kOdd = {
        "quo\"te",     "back\\slash",     "<tag>",   "a&b",     "tab\there",   "ctl\x01",
        "caf\xc3\xa9", "sep\xe2\x80\xa8", "bad\xff", "cut\xc3", "sp ace+%3F?", "\xe6\x97\xa5\xe6\x9c\xac"};
    static constexpr std::array<const char*, 4> kStem = {"clip", "Clip", "zed", "_u"};
    auto touch = [](const fs::path& p) {
        // O_EXCL turns a name made twice into an error; without it the folder would quietly hold
        // fewer entries than planned.
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + p.string());
        ::close(fd);
    };
    for (int i = 0; i < kEntries; ++i) {
        // 7919 shares no factor with 10000, so every n from 0 to 9999 comes up once. For i = 1, n
        // is 7919 and 7919 % 4 is 3, giving "_u07919"; for i = 2, n is 5838, giving "zed05838".
        // The largest product, about 79 million, fits an int.
        const int n = (i * 7919) % kEntries;  // a permutation: creation order is not name order
        const std::string stem = fmt::format("{}{:05}", kStem[static_cast<std::size_t>(n % 4)], n);
        switch (i % 10) {
            case 0:
            case 1:
            case 2:
            case 3:
                touch(dir / (stem + kVideoExt[static_cast<std::size_t>(i / 10 % 10)]));
                break;
            case 4:
                touch(dir / (stem + (i % 20 == 4 ? ".vtt" : ".VTT")));
                break;
            case 5:
                // Half of these folders are named like videos, so the entry's type has to be
                // looked at before its extension.
                fs::create_directory(dir / (stem + (i % 20 == 5 ? "" : ".mp4")));
                break;
            case 6:
                touch(dir / (stem + kOtherExt[static_cast<std::size_t>(i / 10 % 5)]));
                break;
            case 7:
                if (i % 20 == 7)
                    touch(dir / ("." + stem + ".mp4"));
                else
                    fs::create_directory(dir / ("." + stem));
                break;
            case 8:
                // Links to a file, to the folder itself and to nothing, for i % 30 of 8, 18 and
                // 28. The target clip00000.mp4 is the file made at i = 0.
                if (i % 30 == 8)
                    fs::create_symlink("clip00000.mp4", dir / (stem + ".mp4"));
                else if (i % 30 == 18)
                    fs::create_directory_symlink(".", dir / (stem + "dir"));
                else
                    fs::create_symlink("nowhere", dir / (stem + ".vtt"));
                break;
            case 9:
                if (i == 9) {
                    // A FIFO with a video's extension. The reference sorts whatever is neither
                    // link nor folder by extension alone, so this one counts as a video; opening
                    // it for reading would block for want of a writer.
                    if (::mkfifo((dir / "pipe.mp4").c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
                    break;
                }
                // i = 19 takes kOdd[1] and ".vtt", with n = 461: "Clip00461back\slash.vtt". Twelve
                // is even, so a given odd text always meets the same extension.
                touch(dir / (stem + kOdd[static_cast<std::size_t>(i / 10 % 12)] + (i % 20 == 9 ? ".mp4" : ".vtt")));
                break;
        }
    }
}

// The listing as the endpoint promises it, worked out independently of the server's code.
std::string referenceListing(const fs::path& media, const std::string& rel) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(media / rel)) names.push_back(entry.path().filename().string());
    // Directory iteration has no promised order. This sorts by unsigned bytes, so "Clip" comes
    // before "_u", then "clip", then "zed".
    std::sort(names.begin(), names.end());
    json::array folders, videos, vtts;
    const std::string dir = (media / rel).string();
    for (const std::string& name : names) {
        if (name.front() == '.') continue;
        // symlink_status does not follow links, so a link is seen as a link even when its target
        // is a video or a folder.
        const auto status = fs::symlink_status(media / rel / name);
        if (fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
            // Folder ids start with a slash ("/big/name"), file ids do not ("big/name").
            folders.push_back(json::object{{"id", "/" + rel + "/" + name}, {"name", name}});
            continue;
        }
        const std::size_t dot = name.rfind('.');
        std::string ext = dot == std::string::npos ? "" : name.substr(dot);
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        static const std::vector<std::string> kVideo = {".mp4", ".mkv", ".mov", ".avi",  ".webm",
                                                        ".wmv", ".flv", ".m4v", ".mpeg", ".mpg"};
        // Boost.JSON keeps keys in the order they are inserted, so the order written here is part
        // of the bytes being compared.
        json::object file{{"id", rel + "/" + name}, {"name", name}, {"path", dir + "/" + name}};
        if (std::find(kVideo.begin(), kVideo.end(), ext) != kVideo.end())
            videos.push_back(std::move(file));
        else if (ext == ".vtt")
            vtts.push_back(std::move(file));
    }
    json::object listing{{"parentPath", ""}, {"folders", folders}, {"videos", videos}, {"vtts", vtts}};
    return toWireJson(listing) + "\n";
}

// 64-bit FNV-1a: XOR first, then multiply, with unsigned overflow wrapping as the hash needs.
// Reading the text as unsigned char keeps bytes from 0x80 up from being sign-extended into the
// upper bits.
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

TEST(Listing, TenThousandEntriesAreByteIdenticalToTheReferenceAndToBefore) {
    test::TempHome home;
    test::TempDir sandbox;
    test::FakeRegistrar registrar;
    registrar.install();
    const fs::path media = sandbox.path() / "media";
    makeBigFolder(media / "big");
    home.useMediaFolder(media);
    Start(0);
    const int port = ListeningPort();
    ASSERT_NE(port, 0) << Status().error;

    test::Reply r = test::get(port, "/api/files?path=/big/");
    Stop();
    test::FakeRegistrar::uninstall();
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), "application/json");

    const std::string expected = referenceListing(media, "big");
    if (r.body != expected) {
        // The form with both end iterators stops at the shorter text, so an answer that is merely
        // cut short is handled too. The message then shows 160 bytes starting 80 before the
        // difference, or from the start if it lies nearer than that.
        auto diff = std::mismatch(r.body.begin(), r.body.end(), expected.begin(), expected.end());
        const auto at = static_cast<std::size_t>(diff.first - r.body.begin());
        ADD_FAILURE() << "first difference at byte " << at << ":\n  got      "
                      << r.body.substr(at > 80 ? at - 80 : 0, 160) << "\n  expected "
                      << expected.substr(at > 80 ? at - 80 : 0, 160);
    }

    // The answer before the listing was tuned, with the temporary folder's name taken out.
    std::string normalized = r.body;
    const std::string root = media.string();
    // The temporary path differs from run to run, and so would the size and hash. Each pass puts a
    // single "@" in place of one root, so the search runs out of matches and ends.
    for (std::size_t at; (at = normalized.find(root)) != std::string::npos;) normalized.replace(at, root.size(), "@");
    EXPECT_EQ(normalized.size(), 534935u);
    EXPECT_EQ(fnv1a(normalized), 8626865749017303097ull);
}

}  // namespace
}  // namespace vidmora::server
