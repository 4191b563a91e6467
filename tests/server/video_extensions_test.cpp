// The one table of video extensions against what is derived from it and against the page's
// own copy, which cannot include a C++ header.
#include "base/video_extensions.h"
#include "server/api.h"
#include "server/listing.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace vidmora::server {
namespace {

// The quoted items of `export const VIDEO_EXTENSIONS = [...]` in the page's source.
std::vector<std::string> pageExtensions() {
    const std::string source = test::readFile(std::string(VIDMORA_SOURCE_DIR) + "/frontend/src/convert-logic.js");
    std::smatch list;
    if (!std::regex_search(source, list, std::regex(R"(export const VIDEO_EXTENSIONS = \[([^\]]*)\])"))) return {};
    std::vector<std::string> out;
    const std::string items = list[1];
    const std::regex quoted(R"('([^']*)')");
    for (auto it = std::sregex_iterator(items.begin(), items.end(), quoted); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

TEST(VideoExtensions, ThePageAcceptsTheSameExtensionsInTheSameOrder) {
    std::vector<std::string> table;
    for (const VideoExtension& video : kVideoExtensions) table.emplace_back(video.extension);
    EXPECT_EQ(pageExtensions(), table);
}

TEST(VideoExtensions, ContentTypesByExtensionInAnyCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.mp4", "video/mp4"},
        {"a.MOV", "video/quicktime"},
        {"a.m4v", "video/x-m4v"},
        {"a.mkv", "video/x-matroska"},
        {"a.avi", "video/x-msvideo"},
        {"a.WebM", "video/webm"},
        {"a.wmv", "video/x-ms-wmv"},
        {"a.flv", "video/x-flv"},
        {"a.mpeg", "video/mpeg"},
        {"a.mpg", "video/mpeg"},
        {"recording.ts", "video/mp2t"},
        {"disc.M2TS", "video/mp2t"},
        {"00001.MTS", "video/mp2t"},
        {"phone.3gp", "video/3gpp"},
        {"a.ogv", "video/ogg"},
        {"VTS_01_1.VOB", "video/mpeg"},
        {"a.vtt", "application/octet-stream"},
        {"mp4", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(mimeTypeFor(path), type) << path;
}

// TV recordings, camcorder and disc files are listed as videos; names merely ending in the
// letters, or in an extension of another kind, are not.
TEST(VideoExtensions, TheListingNamesEveryEverydayVideo) {
    test::TempDir dir;
    for (const char* name : {"news.ts", "Disc.M2TS", "00001.MTS", "phone.3gp", "clip.ogv", "VTS_01_1.VOB",
                             "cats.mts.txt", "parts", "notes.its"})
        test::writeFile(dir.path() / name, "x");
    auto json = listingJson(ListingPlace{dir.path().string(), "", std::nullopt});
    ASSERT_TRUE(json) << json.error().message();
    for (const char* name : {"news.ts", "Disc.M2TS", "00001.MTS", "phone.3gp", "clip.ogv", "VTS_01_1.VOB"})
        EXPECT_NE(json->find(std::string("\"name\":\"") + name + "\""), std::string::npos) << name << ": " << *json;
    for (const char* name : {"cats.mts.txt", "parts", "notes.its"})
        EXPECT_EQ(json->find(name), std::string::npos) << name << ": " << *json;
    for (const char* name : {"a.TS", "b.m2ts", "c.Mts", "d.3GP", "e.OGV", "f.vob"})
        EXPECT_TRUE(isVideoFileName(name)) << name;
    EXPECT_FALSE(isVideoFileName("dir.ts/file"));
}

}  // namespace
}  // namespace vidmora::server
