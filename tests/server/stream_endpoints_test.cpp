// /api/media and the HLS playlists through the real server on loopback, for files made here.
#include "server/server.h"

#include "stream_sources.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <cmath>
#include <filesystem>
#include <sstream>

namespace vidmora::server {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using test::get;
using test::Reply;

// Fills a media folder with sample films, sidecars and decoys, then asks a running server about
// them over HTTP and compares status, headers and body. The tests follow a player's path: the
// media description, the master playlist that picks plans from the codecs the browser names, and
// the media playlist for one plan. A plan such as v0c.a2c gives a stream number and its treatment
// for picture and sound: c copies, t encodes, and a dash leaves that side out. The last tests
// cover refused requests and a file replaced under its own name.
class StreamEndpoints : public test::RunningServer {
protected:
    void fillMedia() override {
        fs::create_directories(media / "Movies");
        fs::copy_file(test::streamSourcePath("film.mkv"), media / "Movies/a film.mkv");
        // Both formats stand beside the film under its exact stem, so the listing has to keep the
        // two apart instead of taking one for a duplicate of the other.
        test::writeFile(media / "Movies/a film.srt", "1\n00:00:01,000 --> 00:00:02,000\nBeside\n");
        test::writeFile(media / "Movies/a film.vtt", "WEBVTT\n\n00:01.000 --> 00:02.000\nBeside\n");
        // Sidecars that name their language, and names that only look like it.
        test::writeFile(media / "Movies/a film.pt-BR.vtt", "WEBVTT\n");
        test::writeFile(media / "Movies/a film.en.srt", "1\n00:00:01,000 --> 00:00:02,000\nEnglish\n");
        // Each decoy breaks one rule: 2019 and final are no language tags, txt is no subtitle
        // extension, "a filmen" lacks the dot after the stem, and "b film" belongs to another
        // film.
        for (const char* decoy :
             {"a film.2019.srt", "a film.final.srt", "a film.en.txt", "a filmen.srt", "b film.en.srt"})
            test::writeFile(media / "Movies" / decoy, "1\n00:00:01,000 --> 00:00:02,000\nNo\n");
        // A folder whose name would pass for a German sidecar; the count of five subtitles
        // expected below fails if it is listed.
        fs::create_directories(media / "Movies/a film.de.srt");
        fs::copy_file(test::streamSourcePath("sound.mp4"), media / "sound.mp4");
        fs::copy_file(test::streamSourcePath("shortsound.mkv"), media / "shortsound.mkv");
        fs::copy_file(test::streamSourcePath("bframes.mp4"), media / "bframes.mp4");
        // The file exists but holds no container, so the probe fails and the answer is 422 rather
        // than 404.
        test::writeFile(media / "broken.mkv", std::string(4096, 'x'));
    }
    // The checks are EXPECT because ASSERT returns without a value and cannot be used in a
    // function that returns one. A body that is not JSON makes the parse throw, which fails the
    // calling test.
    json::value getJson(const std::string& target, unsigned status = 200) {
        Reply r = get(port, target);
        EXPECT_EQ(r.status, status) << target << ": " << r.body;
        EXPECT_EQ(r.header("content-type"), "application/json") << target;
        return json::parse(r.body);
    }
};

// A Boost.JSON object iterates in the order of insertion, so comparing this list pins the order of
// the fields in the answer as well as their names.
std::vector<std::string> keysOf(const json::object& o) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : o) keys.emplace_back(k);
    return keys;
}

TEST_F(StreamEndpoints, MediaDescribesStreamsSubtitlesAndSidecars) {
    const json::object m = getJson("/api/media?id=Movies/a%20film.mkv").as_object();
    EXPECT_EQ(keysOf(m), (std::vector<std::string>{"id", "container", "duration", "start", "size", "keyframes", "video",
                                                   "audio", "subtitles"}));
    EXPECT_EQ(m.at("id"), "Movies/a film.mkv");
    EXPECT_EQ(m.at("container"), "matroska");
    EXPECT_NEAR(m.at("duration").to_number<double>(), 8.0, 0.1);
    EXPECT_EQ(m.at("size").to_number<std::int64_t>(),
              static_cast<std::int64_t>(fs::file_size(media / "Movies/a film.mkv")));
    EXPECT_EQ(m.at("keyframes"), "index");

    const json::array& video = m.at("video").as_array();
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].at("codec"), "h264");
    EXPECT_EQ(video[0].at("width"), 96);
    EXPECT_EQ(video[0].at("bitDepth"), 8);
    // x264's ultrafast at 96x54: Constrained Baseline, level 1.0, from the stream's own parameter sets.
    EXPECT_EQ(video[0].at("codecString"), "avc1.42C00A");

    const json::array& audio = m.at("audio").as_array();
    // The position in this array is not the stream number: the AC-3 track at 0 is stream 1 and the
    // AAC track at 1 is stream 2. Plans and the track parameter use the stream number.
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0].at("codec"), "ac3");
    EXPECT_EQ(audio[0].at("language"), "ger");
    EXPECT_EQ(audio[0].at("title"), "Deutsch");
    EXPECT_EQ(audio[0].at("default"), false);
    EXPECT_EQ(audio[0].at("codecString"), "ac-3");
    EXPECT_EQ(audio[1].at("codecString"), "mp4a.40.2");
    EXPECT_EQ(audio[1].at("default"), true);

    const json::array& subtitles = m.at("subtitles").as_array();
    // One stream inside the film plus four sidecars. The order is fixed too: the embedded stream
    // first, then the sidecars without a language, then those with one, en before pt-BR.
    ASSERT_EQ(subtitles.size(), 5u) << json::serialize(subtitles);
    EXPECT_EQ(subtitles[0].at("stream"), 3);
    EXPECT_EQ(subtitles[0].at("language"), "eng");
    EXPECT_EQ(subtitles[0].at("text"), true);
    // The id is escaped down to its slash, which becomes %2F. An embedded subtitle also needs its
    // stream number, a .srt beside the film goes to the same endpoint without one, and a .vtt has
    // an endpoint of its own.
    EXPECT_EQ(subtitles[0].at("url"), "/api/subtitles?id=Movies%2Fa%20film.mkv&stream=3");
    EXPECT_EQ(subtitles[1].at("file"), "Movies/a film.srt");
    EXPECT_EQ(subtitles[1].at("url"), "/api/subtitles?id=Movies%2Fa%20film.srt");
    EXPECT_EQ(subtitles[2].at("file"), "Movies/a film.vtt");
    EXPECT_EQ(subtitles[2].at("url"), "/api/vtt?id=Movies%2Fa%20film.vtt");
    EXPECT_EQ(subtitles[2].at("title"), "a film.vtt");
    EXPECT_EQ(subtitles[3].at("file"), "Movies/a film.en.srt");
    EXPECT_EQ(subtitles[3].at("language"), "en");
    EXPECT_EQ(subtitles[3].at("url"), "/api/subtitles?id=Movies%2Fa%20film.en.srt");
    EXPECT_EQ(subtitles[4].at("file"), "Movies/a film.pt-BR.vtt");
    EXPECT_EQ(subtitles[4].at("language"), "pt-BR");
    EXPECT_EQ(subtitles[4].at("url"), "/api/vtt?id=Movies%2Fa%20film.pt-BR.vtt");

    // A TS would need a scan; an MP4 says where its key frames are.
    EXPECT_EQ(getJson("/api/media?id=bframes.mp4").at("keyframes"), "index");
}

TEST_F(StreamEndpoints, MasterPlaylistCopiesWhatTheBrowserPlays) {
    // The video and audio parameters list what the browser can play, and a stream whose codec is
    // on the list can be copied. No track is named here, so the default one, stream 2, is taken
    // and the plan ends in a2c.
    Reply chromium = get(port, "/api/hls/master.m3u8?id=Movies/a%20film.mkv&video=h264,vp9&audio=aac,opus");
    ASSERT_EQ(chromium.status, 200u) << chromium.body;
    EXPECT_EQ(chromium.header("content-type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(chromium.header("cache-control"), "no-cache");
    // The default track is AAC: nothing is encoded.
    EXPECT_NE(chromium.body.find("CODECS=\"avc1.42C00A,mp4a.40.2\",RESOLUTION=96x54\n"
                                 "media.m3u8?id=Movies%2Fa%20film.mkv&plan=v0c.a2c\n"),
              std::string::npos)
        << chromium.body;
    EXPECT_TRUE(
        chromium.body.starts_with("#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-STREAM-INF:"));

    // The German track is AC-3, which Chromium does not play: only the sound is encoded, and
    // comes as a rendition of its own beside the copied video.
    Reply german = get(port, "/api/hls/master.m3u8?id=Movies/a%20film.mkv&video=h264&audio=aac&track=1");
    EXPECT_NE(german.body.find("#EXT-X-INDEPENDENT-SEGMENTS\n"
                               "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"sound\",NAME=\"Deutsch\",DEFAULT=YES,"
                               "AUTOSELECT=YES,CHANNELS=\"2\",URI=\"media.m3u8?id=Movies%2Fa%20film.mkv&plan=v-.a1t\"\n"
                               "#EXT-X-STREAM-INF:"),
              std::string::npos)
        << german.body;
    // The picture's own playlist must leave the sound out (a-) and point to the group "sound"; the
    // codec list still names both, with the AAC the sound is encoded to instead of ac-3.
    EXPECT_NE(german.body.find("CODECS=\"avc1.42C00A,mp4a.40.2\",RESOLUTION=96x54,AUDIO=\"sound\"\n"
                               "media.m3u8?id=Movies%2Fa%20film.mkv&plan=v0c.a-\n"),
              std::string::npos)
        << german.body;
    // The same track as before, but this browser lists ac3, so the codec list keeps ac-3 where the
    // last one had AAC.
    Reply safari = get(port, "/api/hls/master.m3u8?id=Movies/a%20film.mkv&video=h264,hevc&audio=aac,ac3&track=1");
    EXPECT_NE(safari.body.find("CODECS=\"avc1.42C00A,ac-3\""), std::string::npos) << safari.body;
    // Sound that stops three seconds before the picture is encoded though the browser plays
    // it: copied, it could not be filled with silence.
    Reply shortSound = get(port, "/api/hls/master.m3u8?id=shortsound.mkv&video=h264&audio=aac");
    EXPECT_NE(shortSound.body.find("URI=\"media.m3u8?id=shortsound.mkv&plan=v-.a1t\""), std::string::npos)
        << shortSound.body;
    EXPECT_NE(shortSound.body.find("\nmedia.m3u8?id=shortsound.mkv&plan=v0c.a-\n"), std::string::npos)
        << shortSound.body;
    // A browser that names no codecs gets both sides encoded. The video codec string then
    // describes the encoder's output and differs from the film's own avc1.42C00A, and picture and
    // sound again come as separate playlists.
    Reply nothing = get(port, "/api/hls/master.m3u8?id=Movies/a%20film.mkv");
    EXPECT_NE(nothing.body.find("CODECS=\"avc1.640028,mp4a.40.2\""), std::string::npos) << nothing.body;
    EXPECT_NE(nothing.body.find("plan=v-.a2t\"\n"), std::string::npos) << nothing.body;
    EXPECT_NE(nothing.body.find("plan=v0t.a-\n"), std::string::npos) << nothing.body;
}

TEST_F(StreamEndpoints, MediaPlaylistListsTheCutsExactly) {
    Reply r = get(port, "/api/hls/media.m3u8?id=bframes.mp4&plan=v0c.a1t");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    // GOPs of 1.92 s over fourteen seconds: three, three, and the rest.
    EXPECT_EQ(r.body,
              "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
              "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n"
              "#EXT-X-MAP:URI=\"init.mp4?id=bframes.mp4&plan=v0c.a1t\"\n"
              "#EXTINF:5.760000,\nsegment.m4s?id=bframes.mp4&plan=v0c.a1t&n=0\n"
              "#EXTINF:5.760000,\nsegment.m4s?id=bframes.mp4&plan=v0c.a1t&n=1\n"
              "#EXTINF:2.480000,\nsegment.m4s?id=bframes.mp4&plan=v0c.a1t&n=2\n"
              "#EXT-X-ENDLIST\n");

    Reply mkv = get(port, "/api/hls/media.m3u8?id=Movies/a%20film.mkv&plan=v0c.a1t");
    ASSERT_EQ(mkv.status, 200u) << mkv.body;
    double sum = 0;
    // The prefix "#EXTINF:" is eight characters long, so substr(8) starts at the number, and stod
    // stops at the comma behind it.
    std::istringstream lines(mkv.body);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("#EXTINF:")) sum += std::stod(line.substr(8));
    // The segments together must last as long as the film, give or take one frame at 25 frames a
    // second, 0.04 s.
    EXPECT_NEAR(sum, 8.0, 1.0 / 25);
}

TEST_F(StreamEndpoints, BadInputGetsAClearAnswer) {
    struct Case {
        std::string target;
        unsigned status;
        std::string error;  // the start of it
    };
    // A plan that cannot be read, such as v0x, is 400, while a readable one that names a stream
    // the file does not have, such as a7, is 404. So is v1c, as stream 1 is the sound. Sound alone
    // may not be copied: v-.a1c is 400, though v-.a1t is offered above. For a file without video
    // the 422 wins over that plan error.
    const std::vector<Case> cases{
        {"/api/media?id=../etc/passwd", 400, "invalid id"},
        {"/api/media?id=missing.mkv", 404, "file not found"},
        {"/api/media", 404, "file not found"},
        {"/api/media?id=broken.mkv", 422, "not a playable video: ffprobe: "},
        {"/api/hls/master.m3u8?id=../x.mkv", 400, "invalid id"},
        {"/api/hls/master.m3u8?id=broken.mkv", 422, "not a playable video: "},
        {"/api/hls/master.m3u8?id=sound.mp4&audio=aac", 422, "no video stream"},
        {"/api/hls/master.m3u8?id=bframes.mp4&track=9", 404, "audio track not found"},
        {"/api/hls/master.m3u8?id=bframes.mp4&track=one", 400, "invalid track"},
        {"/api/hls/master.m3u8?id=bframes.mp4&track=-1", 400, "invalid track"},
        {"/api/hls/media.m3u8?id=missing.mkv&plan=v0c.a1c", 404, "file not found"},
        {"/api/hls/media.m3u8?id=bframes.mp4", 400, "invalid plan"},
        {"/api/hls/media.m3u8?id=bframes.mp4&plan=v0x.a1c", 400, "invalid plan"},
        {"/api/hls/media.m3u8?id=bframes.mp4&plan=v0c.a7c", 404, "stream not found"},
        {"/api/hls/media.m3u8?id=bframes.mp4&plan=v1c.a-", 404, "stream not found"},
        {"/api/hls/media.m3u8?id=sound.mp4&plan=v-.a0c", 422, "no video stream"},
        {"/api/hls/media.m3u8?id=bframes.mp4&plan=v-.a1c", 400, "invalid plan"},
        {"/api/hls/media.m3u8?id=broken.mkv&plan=v0c.a1c", 422, "not a playable video: "},
    };
    for (const Case& c : cases) {
        Reply r = get(port, c.target);
        EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
        EXPECT_EQ(r.header("content-type"), "application/json") << c.target;
        const json::value body = json::parse(r.body);
        // This has to stop the test, since at() below would throw on a body without the field.
        // Only the start of the message is compared, because what follows can be ffprobe's own
        // wording.
        ASSERT_TRUE(body.is_object() && body.as_object().contains("error")) << r.body;
        EXPECT_TRUE(std::string(body.at("error").as_string()).starts_with(c.error)) << c.target << ": " << r.body;
    }
    // These targets are valid for GET, so the method alone is the reason for the 405.
    for (const char* path : {"/api/media?id=bframes.mp4", "/api/hls/master.m3u8?id=bframes.mp4",
                             "/api/hls/media.m3u8?id=bframes.mp4&plan=v0c.a1c"}) {
        Reply r = test::request(port, "POST", path);
        EXPECT_EQ(r.status, 405u) << path;
    }
    // Every answer came after its probe ended: nothing is left running.
    std::string children;
    // Linux lists child processes by the thread that started them, so the files of all threads are
    // joined; the main thread's alone would miss a probe started by a server thread.
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
        children += test::readFile(task.path() / "children");
    EXPECT_EQ(children, "");
}

TEST_F(StreamEndpoints, AReplacedFileIsDescribedAfresh) {
    EXPECT_EQ(getJson("/api/media?id=bframes.mp4").at("video").as_array().size(), 1u);
    // copy_file reports an error when the target exists, so the old file has to go first. The id
    // stays the same while the content changes from a film to sound alone, and an answer kept by
    // name would still show one video stream.
    fs::remove(media / "bframes.mp4");
    fs::copy_file(test::streamSourcePath("sound.mp4"), media / "bframes.mp4");
    EXPECT_TRUE(getJson("/api/media?id=bframes.mp4").at("video").as_array().empty());
    // The playlist must notice the change as well; cuts kept from the old film would give 200
    // here.
    Reply r = get(port, "/api/hls/media.m3u8?id=bframes.mp4&plan=v0c.a1c");
    EXPECT_EQ(r.status, 422u) << r.body;
}

}  // namespace
}  // namespace vidmora::server
