// The endpoints, exercised through the real server on loopback.
#include "server/api.h"
#include "server/http_date.h"
#include "server/server.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace vidmora::server {
namespace {

using test::get;
using test::Reply;
namespace fs = std::filesystem;

// The range tests spell out offsets that follow from this size, such as 99990 for the last ten
// bytes and 100000 for the first position past the end, so they change with it.
constexpr std::size_t kFilmSize = 100000;

// Adds the file tree to the running server of the base class, which supplies port, media, sandbox
// and home. The root listing test compares the whole answer, so a new visible folder, video or
// subtitle in the root changes its expected text.
class Endpoints : public test::RunningServer {
protected:
    void fillMedia() override {
        //  media/            the served folder
        //    Movies/film.mp4, Movies/Kids/cartoon.mkv, Movies/film.vtt
        //    Films/other.mp4, MOVIE.MKV, Clip.M4V, subs.VTT, notes.srt, README, "ends.",
        //    .hidden/, .secret.mp4, a+b.mp4, clip..final.mp4, empty.mp4, notes.txt
        //    link.mp4 -> Movies/film.mp4, linkdir -> Movies, escape.mp4 -> ../outside/secret.mp4
        //  outside/secret.mp4
        fs::create_directories(media / "Movies/Kids");
        fs::create_directories(media / "Films");
        fs::create_directories(media / ".hidden");
        fs::create_directories(sandbox.path() / "outside");
        test::writeFile(media / "Movies/film.mp4", test::patternBytes(kFilmSize));
        test::writeFile(media / "Movies/Kids/cartoon.mkv", "k");
        test::writeFile(media / "Movies/film.vtt", "WEBVTT\n\n00:00.000 --> 00:01.000\n<b>hi</b> & bye\n");
        test::writeFile(media / "Films/other.mp4", "o");
        // Each of these files holds its own name, so none is empty; empty.mp4 is made separately
        // for that case.
        for (const char* name : {"MOVIE.MKV", "Clip.M4V", "subs.VTT", "notes.srt", "README", "ends.", ".secret.mp4",
                                 "a+b.mp4", "clip..final.mp4", "notes.txt"})
            test::writeFile(media / name, name);
        test::writeFile(media / "empty.mp4", "");
        test::writeFile(sandbox.path() / "outside/secret.mp4", "secret");
        // A relative link target is resolved from the folder holding the link, not from the
        // working folder, so this reaches media/Movies/film.mp4.
        fs::create_symlink("Movies/film.mp4", media / "link.mp4");
        fs::create_directory_symlink("Movies", media / "linkdir");
        // From media/ the ".." leads to the sandbox, so this link really leaves the served folder.
        fs::create_symlink("../outside/secret.mp4", media / "escape.mp4");
    }
};

// The message goes in without JSON escaping, so it must hold no quotes or backslashes. The line
// feed at the end is part of the body.
std::string errorBody(const char* message) { return std::string("{\"error\":\"") + message + "\"}\n"; }

TEST_F(Endpoints, RootListingShowsFoldersVideosAndSubtitlesButNoDotNamesOrLinks) {
    Reply r = get(port, "/api/files");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const std::string m = media.string();
    // Names come in byte order, capitals first: Clip.M4V, MOVIE.MKV, a+b.mp4. Folder ids start
    // with a slash and video ids do not. Files of other types, such as notes.srt and README,
    // appear in no list.
    EXPECT_EQ(r.body,
              "{\"parentPath\":null,"
              "\"folders\":[{\"id\":\"/Films\",\"name\":\"Films\"},{\"id\":\"/Movies\",\"name\":\"Movies\"}],"
              "\"videos\":[{\"id\":\"Clip.M4V\",\"name\":\"Clip.M4V\",\"path\":\"" +
                  m +
                  "/Clip.M4V\"},"
                  "{\"id\":\"MOVIE.MKV\",\"name\":\"MOVIE.MKV\",\"path\":\"" +
                  m +
                  "/MOVIE.MKV\"},"
                  "{\"id\":\"a+b.mp4\",\"name\":\"a+b.mp4\",\"path\":\"" +
                  m +
                  "/a+b.mp4\"},"
                  "{\"id\":\"clip..final.mp4\",\"name\":\"clip..final.mp4\",\"path\":\"" +
                  m +
                  "/clip..final.mp4\"},"
                  "{\"id\":\"empty.mp4\",\"name\":\"empty.mp4\",\"path\":\"" +
                  m +
                  "/empty.mp4\"}],"
                  "\"vtts\":[{\"id\":\"subs.VTT\",\"name\":\"subs.VTT\",\"path\":\"" +
                  m + "/subs.VTT\"}]}\n");
}

TEST_F(Endpoints, ListingPathSpellingsAndIdentifiers) {
    struct Case {
        const char* query;
        const char* parentPath;  // JSON text
        // nullptr means that the folder list must be empty.
        const char* firstFolderId;
        const char* firstVideoId;
    };
    // The value is decoded and trimmed, so "+%2F+" is the root, and the first of two path values
    // wins. The parent is the path without its last step: "" for Movies, "/Movies" for
    // Movies/Kids. A ".." that stays inside is accepted and kept as written, so Movies/../Films
    // has the parent "/Movies/.." and its ids keep the detour.
    const Case cases[] = {
        {"", "null", "/Films", "Clip.M4V"},
        {"?path=", "null", "/Films", "Clip.M4V"},
        {"?path=/", "null", "/Films", "Clip.M4V"},
        {"?path=+%2F+", "null", "/Films", "Clip.M4V"},
        {"?path=Movies", "\"\"", "/Movies/Kids", "Movies/film.mp4"},
        {"?path=/Movies/", "\"\"", "/Movies/Kids", "Movies/film.mp4"},
        {"?path=%2FMovies&path=Films", "\"\"", "/Movies/Kids", "Movies/film.mp4"},
        {"?path=/Movies/Kids", "\"/Movies\"", nullptr, "Movies/Kids/cartoon.mkv"},
        {"?path=Movies/../Films", "\"/Movies/..\"", nullptr, "Movies/../Films/other.mp4"},
        {"?path=linkdir", "\"\"", "/linkdir/Kids", "linkdir/film.mp4"},
    };
    for (const auto& c : cases) {
        Reply r = get(port, std::string("/api/files") + c.query);
        ASSERT_EQ(r.status, 200u) << c.query << " " << r.body;
        EXPECT_TRUE(r.body.starts_with(std::string("{\"parentPath\":") + c.parentPath + ","))
            << c.query << " " << r.body;
        // The searched text includes the opening bracket of the list, so it matches only if this
        // folder is the first entry.
        const std::string folders = c.firstFolderId ? std::string("\"folders\":[{\"id\":\"") + c.firstFolderId + "\""
                                                    : std::string("\"folders\":[]");
        EXPECT_NE(r.body.find(folders), std::string::npos) << c.query << " " << r.body;
        EXPECT_NE(r.body.find(std::string("\"videos\":[{\"id\":\"") + c.firstVideoId + "\""), std::string::npos)
            << c.query << " " << r.body;
    }
}

TEST_F(Endpoints, ListingRefusesPathsOutsideOrNotFolders) {
    // Leaving the root is judged from the path text and gives 400, although the outside folder
    // exists. An encoded NUL is refused before that, hence "invalid path" for a path that also
    // climbs out. A backslash is an ordinary character in a Linux name, so "..%5Coutside" is
    // merely a folder that is missing. A step below a regular file also counts as missing, not as
    // a server error.
    const std::tuple<const char*, unsigned, std::string> cases[] = {
        {"?path=../outside", 400, errorBody("path outside media root")},
        {"?path=%2E%2E/outside", 400, errorBody("path outside media root")},
        {"?path=Movies/../../outside", 400, errorBody("path outside media root")},
        {"?path=..%2Foutside", 400, errorBody("path outside media root")},
        {"?path=Missing", 404, errorBody("folder not found")},
        {"?path=Movies/film.mp4", 404, errorBody("path is not a folder")},
        {"?path=Movies/film.mp4/deeper", 404, errorBody("folder not found")},
        {"?path=Movies%00/../../outside", 400, errorBody("invalid path")},
        {"?path=..%5Coutside", 404, errorBody("folder not found")},
        {"?path=%ff%fe", 404, errorBody("folder not found")},
    };
    for (const auto& [query, status, body] : cases) {
        Reply r = get(port, std::string("/api/files") + query);
        EXPECT_EQ(r.status, status) << query;
        EXPECT_EQ(r.body, body) << query;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << query;
    }
    // A path of a megabyte is not echoed back whole: the error quotes a cut of it.
    for (const char* endpoint : {"/api/files?path=", "/api/video?id="}) {
        // 1048476 bytes: short enough for the server to accept the request, yet far beyond the 255
        // bytes a Linux file name may have, so the failure comes from the file system and ends as
        // 500.
        std::string overlong((1u << 20) - 100, 'a');
        Reply r = get(port, endpoint + overlong);
        EXPECT_EQ(r.status, 500u) << endpoint;
        EXPECT_NE(r.body.find("aaa...: file name too long"), std::string::npos) << r.body.substr(0, 200);
        // Leaves room for a quoted cut of up to 4096 bytes, the media path and the words around
        // them.
        EXPECT_LT(r.body.size(), 4096u + media.string().size() + 100) << endpoint;
    }
}

TEST_F(Endpoints, ListingWithoutAUsableMediaFolderIsEmptyAndLogged) {
    const std::string empty = "{\"parentPath\":null,\"folders\":[],\"videos\":[],\"vtts\":[]}\n";
    // Has to exist before the requests below, since their log lines are what it collects.
    test::LogCapture log;
    // A folder name of spaces only counts as not configured.
    home.useMediaFolder("  ");
    EXPECT_EQ(get(port, "/api/files").body, empty);
    // A folder that is configured but missing gives the client the same empty listing, with a null
    // parent even though a path was asked for. Only the log tells the two cases apart.
    home.useMediaFolder(sandbox.path() / "nowhere");
    EXPECT_EQ(get(port, "/api/files?path=Movies").body, empty);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[server] media folder not configured",
                               "[server] media folder does not exist: " + (sandbox.path() / "nowhere").string()}));
}

TEST_F(Endpoints, SettingsAreReadOnEveryRequest) {
    EXPECT_NE(get(port, "/api/files").body.find("Movies"), std::string::npos);
    // No restart in between: ids are now relative to the new root, so the film answers to film.mp4
    // and its former id gives 404.
    home.useMediaFolder(media / "Movies");
    EXPECT_NE(get(port, "/api/files").body.find("\"id\":\"/Kids\""), std::string::npos);
    EXPECT_EQ(get(port, "/api/video?id=Movies/film.mp4").status, 404u);
    EXPECT_EQ(get(port, "/api/video?id=film.mp4").status, 200u);

    // A broken settings file means "not configured" for that request, and one log line.
    test::LogCapture log;
    // JSON cut off after the key, so the file can be read but not parsed.
    home.writeSettings("{\"media_folder\": ");
    EXPECT_EQ(get(port, "/api/video?id=film.mp4").body, errorBody("media folder not configured"));
    // The file has to go first, since a folder cannot be created under a name already taken by a
    // file.
    fs::remove(home.settingsFile());
    // A folder in place of the settings file makes the reading itself fail, which is logged as
    // "load config" and not as "parse config".
    fs::create_directory(home.settingsFile());
    EXPECT_EQ(get(port, "/api/vtt?id=film.vtt").body, errorBody("media folder not configured"));
    auto lines = log.lines();
    // An ASSERT, as the lines are indexed next.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("[server] parse config: "));
    EXPECT_TRUE(lines[1].starts_with("[server] load config: "));
}

TEST_F(Endpoints, VideoWholeFileCarriesTypeRangesAndLastModified) {
    Reply r = get(port, "/api/video?id=Movies/film.mp4");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(kFilmSize));
    struct stat st {};
    ASSERT_EQ(::stat((media / "Movies/film.mp4").c_str(), &st), 0);
    // Only the whole seconds of the modification time are used, as an HTTP date has no room for a
    // fraction.
    EXPECT_EQ(r.header("Last-Modified"), httpDate(st.st_mtim.tv_sec));
    EXPECT_EQ(r.header("ETag"), "");
    // Compared inside EXPECT_TRUE so that a failure does not print both bodies of 100000 bytes;
    // EXPECT_EQ would.
    EXPECT_TRUE(r.body == test::patternBytes(kFilmSize));
}

TEST_F(Endpoints, VideoContentTypesAndIdentifierForms) {
    // Delivery is wider than the listing: dot names, links and files of other types are served
    // when asked for by id, with application/octet-stream for an extension that is not known.
    // Spaces around the id are trimmed and doubled slashes are harmless. A literal plus has to be
    // sent as %2B, because a bare one decodes to a space.
    const std::tuple<const char*, unsigned, const char*> cases[] = {
        {"MOVIE.MKV", 200, "video/x-matroska"},
        {"Clip.M4V", 200, "video/x-m4v"},
        {"notes.txt", 200, "application/octet-stream"},
        {"README", 200, "application/octet-stream"},
        {"./Movies/film.mp4", 200, "video/mp4"},
        {"Movies//film.mp4", 200, "video/mp4"},
        {"Movies%2Ffilm.mp4", 200, "video/mp4"},
        {"%20Movies/film.mp4%20", 200, "video/mp4"},
        {"a%2Bb.mp4", 200, "video/mp4"},
        {".secret.mp4", 200, "video/mp4"},
        {"link.mp4", 200, "video/mp4"},
        {"empty.mp4", 200, "video/mp4"},
    };
    for (const auto& [id, status, type] : cases) {
        Reply r = get(port, std::string("/api/video?id=") + id);
        EXPECT_EQ(r.status, status) << id;
        EXPECT_EQ(r.header("Content-Type"), type) << id;
    }
}

// Every spelling of a way out of the media folder, for both delivery endpoints.
TEST_F(Endpoints, DeliveryRefusesIdentifiersOutsideTheMediaFolder) {
    // Longer than both the 255 bytes of a Linux file name and the 4096 of a path, so opening it
    // fails with something other than "not found".
    const std::string longId(5000, 'x');
    // The check works on the decoded text, so percent escapes change nothing. Any ".." is refused,
    // even within a name such as clip..final.mp4, where the listing's path parameter accepts
    // Movies/../Films. A leading slash or a NUL gives 400 too. The other ids pass the check but
    // name no regular file: "+++" trims to nothing, "a+b.mp4" asks for "a b.mp4", and a leading
    // backslash is just part of a name.
    const std::tuple<std::string, unsigned, std::string> cases[] = {
        {"../outside/secret.mp4", 400, errorBody("invalid id")},
        {"%2E%2E/outside/secret.mp4", 400, errorBody("invalid id")},
        {"%2e%2e%2foutside%2fsecret.mp4", 400, errorBody("invalid id")},
        {"Movies/../../outside/secret.mp4", 400, errorBody("invalid id")},
        {"..%5Coutside%5Csecret.mp4", 400, errorBody("invalid id")},
        {"clip..final.mp4", 400, errorBody("invalid id")},
        {"/etc/passwd", 400, errorBody("invalid id")},
        {"%2Fetc%2Fpasswd", 400, errorBody("invalid id")},
        {"Movies/film.mp4%00.vtt", 400, errorBody("invalid id")},
        {"%00", 400, errorBody("invalid id")},
        {"%5Cetc%5Cpasswd", 404, errorBody("file not found")},
        {"", 404, errorBody("file not found")},
        {"+++", 404, errorBody("file not found")},
        {".", 404, errorBody("file not found")},
        {"Movies", 404, errorBody("file not found")},
        {"missing.mp4", 404, errorBody("file not found")},
        {"a+b.mp4", 404, errorBody("file not found")},
        {"Movies/film.mp4/x", 404, errorBody("file not found")},
        {"%ff%fe.mp4", 404, errorBody("file not found")},
        {"%zz", 404, errorBody("file not found")},
    };
    // Both endpoints must give identical answers, so a change to the id rules in one has to be
    // made in the other.
    for (const char* endpoint : {"/api/video", "/api/vtt"}) {
        for (const auto& [id, status, body] : cases) {
            Reply r = get(port, std::string(endpoint) + "?id=" + id);
            EXPECT_EQ(r.status, status) << endpoint << " " << id;
            EXPECT_EQ(r.body, body) << endpoint << " " << id;
        }
        // No id parameter at all is treated like an empty one.
        Reply missing = get(port, endpoint);
        EXPECT_EQ(missing.body, errorBody("file not found")) << endpoint;
        Reply overlong = get(port, std::string(endpoint) + "?id=" + longId);
        EXPECT_EQ(overlong.status, 500u) << endpoint;
        EXPECT_NE(overlong.body.find("file name too long"), std::string::npos) << overlong.body;
    }
}

TEST_F(Endpoints, SymbolicLinksInsideTheFolderAreFollowed) {
    // Links are the owner's choice of what to share; only the identifier rules apply.
    Reply r = get(port, "/api/video?id=escape.mp4");
    EXPECT_EQ(r.status, 200u);
    // The content of outside/secret.mp4, which shows that the link itself was followed.
    EXPECT_EQ(r.body, "secret");
}

TEST_F(Endpoints, SpecialFilesAreNotServed) {
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A server that simply opened the file would hang instead of answering 404.
    ASSERT_EQ(::mkfifo((media / "pipe.mp4").c_str(), 0644), 0);
    EXPECT_EQ(get(port, "/api/video?id=pipe.mp4").body, errorBody("file not found"));
    EXPECT_EQ(get(port, "/api/vtt?id=pipe.mp4").body, errorBody("file not found"));
}

TEST_F(Endpoints, SubtitlesComeBackUnchanged) {
    Reply r = get(port, "/api/vtt?id=Movies/film.vtt");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), "text/vtt; charset=utf-8");
    // The subtitle text contains a tag and an ampersand, so any escaping or clean-up on the way
    // would show as a difference.
    EXPECT_EQ(r.body, test::readFile(media / "Movies/film.vtt"));
    EXPECT_EQ(r.header("Accept-Ranges"), "");
    EXPECT_EQ(r.header("Last-Modified"), "");
    // Any file goes out as text, ranges ignored.
    Reply video = get(port, "/api/vtt?id=Movies/film.mp4", {{"Range", "bytes=0-1"}});
    // 200 with the full size, not 206 with two bytes: this endpoint pays no attention to Range.
    EXPECT_EQ(video.status, 200u);
    EXPECT_EQ(video.body.size(), kFilmSize);
}

TEST_F(Endpoints, RangeRequests) {
    const std::string film = test::patternBytes(kFilmSize);
    const std::string size = std::to_string(kFilmSize);
    struct Case {
        std::string range;
        unsigned status;
        std::string contentRange;
        std::string body;  // exact body, or "" for the whole film when status is 200
    };
    std::string manyRanges = "bytes=";
    // Builds 0-1, 10-11, 20-21 and so on up to 4990-4991: 500 separate ranges that together ask
    // for only 1000 bytes.
    for (int i = 0; i < 500; ++i)
        manyRanges += (i ? "," : "") + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 1);
    std::string tooMuch = "bytes=";
    // Asks for 300 * 1000 = 300000 bytes of a film of 100000. Once the ranges add up to more than
    // the file, the whole file is sent with 200 instead.
    for (int i = 0; i < 300; ++i) tooMuch += (i ? "," : "") + std::string("0-999");
    // An end past the file is cut to the last byte, 99999. A well-formed range that touches no
    // byte gives 416 with the real size in Content-Range, while a malformed one gives 416 without
    // that header. A number too large for 64 bits counts as malformed. Two full ranges add up to
    // 200000 bytes and fall back to the whole film.
    const Case cases[] = {
        {"bytes=0-1", 206, "bytes 0-1/" + size, film.substr(0, 2)},
        {"bytes=-10", 206, "bytes 99990-99999/" + size, film.substr(99990)},
        {"bytes=99998-", 206, "bytes 99998-99999/" + size, film.substr(99998)},
        {"bytes=99990-999999999", 206, "bytes 99990-99999/" + size, film.substr(99990)},
        {"bytes=100000-", 416, "bytes */" + size, "invalid range: failed to overlap\n"},
        {"bytes=-0", 416, "bytes */" + size, "invalid range: failed to overlap\n"},
        {"bytes=5-1", 416, "", "invalid range\n"},
        {"bytes=-5-10", 416, "", "invalid range\n"},
        {"bytes=abc", 416, "", "invalid range\n"},
        {"lines=0-1", 416, "", "invalid range\n"},
        {"bytes=0-99999999999999999999999", 416, "", "invalid range\n"},
        {"bytes=0-99999,0-99999", 200, "", ""},
        {tooMuch, 200, "", ""},
    };
    for (const auto& c : cases) {
        Reply r = get(port, "/api/video?id=Movies/film.mp4", {{"Range", c.range}});
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.header("Content-Range"), c.contentRange) << c.range;
        // The film is compared inside EXPECT_TRUE to keep 100000 bytes out of a failure message;
        // the short bodies can be printed.
        if (c.status == 200) {
            EXPECT_TRUE(r.body == film) << c.range;
        } else {
            EXPECT_EQ(r.body, c.body) << c.range;
        }
        if (c.status == 416) {
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.range;
        }
    }
    // Hundreds of small ranges: a multipart answer with every part in order.
    Reply r = get(port, "/api/video?id=Movies/film.mp4", {{"Range", manyRanges}});
    ASSERT_EQ(r.status, 206u);
    // The length is announced before the parts are sent, so it has to count the part headers and
    // boundaries as well as the ranges.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    // Moves only forward, so finding every marker from here on also proves that the parts come in
    // the order asked.
    std::size_t at = 0;
    for (int i = 0; i < 500; ++i) {
        std::string marker = "Content-Range: bytes " + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 1) + "/" +
                             size + "\r\nContent-Type: video/mp4\r\n\r\n";
        at = r.body.find(marker, at);
        ASSERT_NE(at, std::string::npos) << i;
        at += marker.size();
        // The two bytes of the part follow its header directly: part 7 has to hold the film's
        // bytes 70 and 71.
        ASSERT_EQ(r.body.substr(at, 2), film.substr(static_cast<std::size_t>(i) * 10, 2)) << i;
    }
    // An empty file ignores the range.
    Reply empty = get(port, "/api/video?id=empty.mp4", {{"Range", "bytes=0-"}});
    // No range can overlap an empty file, yet the answer is 200 with nothing in it and not 416.
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.body, "");
}

TEST_F(Endpoints, MultipartBodyIsWellFormed) {
    const std::string film = test::patternBytes(kFilmSize);
    // The second range is a suffix, the last three bytes, 99997-99999. The space after the comma
    // is allowed.
    Reply r = get(port, "/api/video?id=Movies/film.mp4", {{"Range", "bytes=0-1, -3"}});
    ASSERT_EQ(r.status, 206u);
    const std::string type = r.header("Content-Type");
    ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
    // The server picks the boundary, so the expected body is built from the one it announced.
    const std::string boundary = type.substr(type.find('=') + 1);
    // The line break before a boundary belongs to the boundary and not to the part's data. The
    // last boundary carries two extra dashes, which tell the client that no part follows.
    EXPECT_EQ(r.body, "--" + boundary + "\r\nContent-Range: bytes 0-1/100000\r\nContent-Type: video/mp4\r\n\r\n" +
                          film.substr(0, 2) + "\r\n--" + boundary +
                          "\r\nContent-Range: bytes 99997-99999/100000\r\nContent-Type: video/mp4\r\n\r\n" +
                          film.substr(99997) + "\r\n--" + boundary + "--\r\n");
}

TEST_F(Endpoints, ConditionalRequestsAtWholeSecondPrecision) {
    const fs::path film = media / "Movies/film.mp4";
    // The first entry is the access time and the second the modification time, here 1700000000.7.
    // If the fraction were kept, the file would look newer than its own Last-Modified date and a
    // client sending that date back would never get 304.
    const timespec times[2] = {{1700000000, 0}, {1700000000, 700000000}};  // mtime with a fraction
    ASSERT_EQ(::utimensat(AT_FDCWD, film.c_str(), times, 0), 0);
    const std::string at = httpDate(1700000000);
    const std::string before = httpDate(1699999999);
    const std::string after = httpDate(1700000001);
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        std::size_t bodySize;
    };
    // Where two conditions meet, the entity tag one decides and the date is ignored: If-Match "*"
    // lets the request through despite a failing If-Unmodified-Since, and an If-None-Match that
    // does not match gives 200 despite a matching If-Modified-Since. An unreadable date is as good
    // as none. An If-Range that does not hold drops the range and sends the whole film; it is not
    // an error.
    const Case cases[] = {
        {{{"If-Modified-Since", at}}, 304, 0},
        {{{"If-Modified-Since", after}}, 304, 0},
        {{{"If-Modified-Since", before}}, 200, kFilmSize},
        {{{"If-Modified-Since", "garbage"}}, 200, kFilmSize},
        {{{"If-Unmodified-Since", before}}, 412, 0},
        {{{"If-Unmodified-Since", at}}, 200, kFilmSize},
        {{{"If-Match", "\"abc\""}}, 412, 0},
        {{{"If-Match", "*"}}, 200, kFilmSize},
        {{{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200, kFilmSize},
        {{{"If-None-Match", "*"}}, 304, 0},
        {{{"If-None-Match", "\"abc\""}, {"If-Modified-Since", at}}, 200, kFilmSize},
        {{{"If-Range", at}, {"Range", "bytes=0-1"}}, 206, 2},
        {{{"If-Range", before}, {"Range", "bytes=0-1"}}, 200, kFilmSize},
        {{{"If-Range", "\"abc\""}, {"Range", "bytes=0-1"}}, 200, kFilmSize},
    };
    for (const auto& c : cases) {
        Reply r = get(port, "/api/video?id=Movies/film.mp4", c.headers);
        // Uses the first header only, so a case with two conditions is labelled by the first.
        std::string label = c.headers.front().first + ": " + c.headers.front().second;
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.body.size(), c.bodySize) << label;
        // Sent with 304 and 412 as well, not just with the film.
        EXPECT_EQ(r.header("Last-Modified"), at) << label;
        if (c.status == 304) {
            EXPECT_EQ(r.header("Content-Type"), "") << label;
        }
    }
}

TEST_F(Endpoints, MethodsOtherThanGetAreRefused) {
    for (const char* path : {"/api/files", "/api/video?id=Movies/film.mp4", "/api/vtt?id=Movies/film.vtt"}) {
        // Method names are case-sensitive, so "get" is not GET. An invented method such as BREW
        // gets the same 405 as a known one, not a protocol error.
        for (const char* method : {"POST", "PUT", "DELETE", "get", "BREW", "PATCH"}) {
            Reply r = test::request(port, method, path);
            EXPECT_EQ(r.status, 405u) << method << " " << path;
            EXPECT_EQ(r.body, errorBody("method not allowed")) << method << " " << path;
            // Needed on errors too, or a page from another origin could not read the answer.
            EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
        }
        // HEAD is refused like the others, but its answer must not carry the JSON error: a client
        // expects no body after HEAD and would take those bytes for the next response.
        Reply head = test::request(port, "HEAD", path);
        EXPECT_EQ(head.status, 405u) << path;
        EXPECT_EQ(head.body, "");
    }
}

TEST_F(Endpoints, CorsAndRouting) {
    // OPTIONS is answered without regard to the route, so an unknown path and the "*" form, which
    // names no resource, get 204 as well.
    for (const char* path : {"/api/files", "/nowhere", "*"}) {
        Reply r = test::request(port, "OPTIONS", path);
        EXPECT_EQ(r.status, 204u) << path;
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, OPTIONS");
        EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Range");
    }
    // Routes match the whole path exactly: a trailing slash, other letter case or a ".." step is
    // not tidied up first.
    for (const char* path : {"/api/files/", "/API/FILES", "/index.html", "/api/files/../files", "/api"}) {
        Reply r = get(port, path);
        EXPECT_EQ(r.status, 404u) << path;
        EXPECT_EQ(r.body, "404 page not found\n") << path;
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << path;
        // Unknown paths carry the cross-origin headers as well, so these cannot be left to the
        // endpoints to add.
        EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, OPTIONS") << path;
    }
    // "/" is the player page's: player_test.cpp.
    EXPECT_EQ(get(port, "/api%2Ffiles").status, 200u);  // the decoded path counts
    // A target may be a full URL, as sent to a proxy; its path and query select the endpoint.
    EXPECT_EQ(get(port, "http://example/api/files?path=Movies").status, 200u);
}

TEST_F(Endpoints, MalformedRequestsGetProtocolErrorsAndTheConnectionCloses) {
    // The cases in turn: a header without a colon, a broken escape, a target without a leading
    // slash, no request line at all, and an unsupported version. The last three are about size:
    // 70000 bytes in one header name or value is already too much, though a target of nearly a
    // megabyte is accepted in the listing test.
    const std::pair<std::string, unsigned> cases[] = {
        {"GET /api/files HTTP/1.1\r\nBad Header\r\n\r\n", 400},
        {"GET /api/%zzfiles HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET relative HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"NOT A REQUEST\r\n\r\n", 400},
        {"GET /api/files HTTP/2.0\r\nHost: x\r\n\r\n", 400},
        {"GET /api/files HTTP/1.1\r\nX: " + std::string((1 << 20) + 100000, 'a') + "\r\n\r\n", 431},
        {"GET /api/files HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 431},
        {"GET /api/files HTTP/1.1\r\n" + std::string(70000, 'X') + ": a\r\n\r\n", 431},
    };
    for (const auto& [raw, status] : cases) {
        // Each case needs its own connection, since the server closes it after the error.
        test::Client client(port);
        client.sendRaw(raw);
        Reply r = client.read();
        EXPECT_EQ(r.status, status) << raw.substr(0, 40);
        // After a malformed request the server cannot tell where the next one begins, so the
        // connection must not be reused.
        EXPECT_TRUE(client.peerClosed()) << raw.substr(0, 40);
    }
}

TEST_F(Endpoints, KeepAliveAndHttp10) {
    test::Client client(port);
    // Both requests go out in one write, so the second may already be in the server's buffer while
    // the first is being handled. It must not be lost, and the answers have to come in the same
    // order.
    client.sendRaw(
        "GET /api/files HTTP/1.1\r\nHost: x\r\n\r\nGET /api/video?id=Movies/film.mp4 HTTP/1.1\r\nHost: x\r\nRange: "
        "bytes=0-0\r\n\r\n");
    Reply first = client.read();
    Reply second = client.read();
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(second.status, 206u);
    EXPECT_FALSE(second.closed);
    // A small request body is skipped and the connection stays usable.
    client.sendRaw(
        "POST /api/files HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /api/files HTTP/1.1\r\nHost: "
        "x\r\n\r\n");
    // The next request follows "hello" with nothing in between. Had the five bytes not been
    // skipped, the server would read a method "helloGET" and the 200 below would fail.
    EXPECT_EQ(client.read().status, 405u);
    EXPECT_EQ(client.read().status, 200u);

    test::Client old(port);
    // HTTP/1.0 needs no Host header, and without a Connection header the server closes after the
    // answer.
    old.sendRaw("GET /api/files HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.read().status, 200u);
    EXPECT_TRUE(old.peerClosed());

    test::Client oldKeep(port);
    // With HTTP/1.0 the client has to ask for the connection to stay open, and the server confirms
    // it by sending keep-alive back.
    oldKeep.sendRaw("GET /api/files HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    Reply kept = oldKeep.read();
    EXPECT_EQ(kept.header("Connection"), "keep-alive");
    oldKeep.sendRaw("GET /api/files HTTP/1.0\r\n\r\n");
    // A second answer on the same connection shows that it really stayed open.
    EXPECT_EQ(oldKeep.read().status, 200u);
}

TEST_F(Endpoints, ASlowClientDoesNotHoldUpOthers) {
    const fs::path big = media / "big.mp4";
    // 64 << 20 is 67108864 bytes, far more than the socket buffers hold, so sending it stalls as
    // long as the client does not read.
    test::writeFile(big, std::string(64 << 20, 'b'));
    test::Client slow(port);
    // A small receive buffer makes the stall come sooner.
    int small = 4096;
    ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    slow.sendRaw("GET /api/video?id=big.mp4 HTTP/1.1\r\nHost: x\r\n\r\n");  // and never reads
    // Gives the server time to start on the big file and get stuck sending it before the other
    // requests arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(get(port, "/api/video?id=Movies/film.mp4").body.size(), kFilmSize);
    EXPECT_EQ(get(port, "/api/files").status, 200u);
    // Small answers on loopback take a fraction of this. A server that handled one connection at a
    // time would still be stuck on the big file.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(Endpoints, NoDescriptorLeaksAcrossGoodBadAndAbandonedRequests) {
    (void)get(port, "/api/files");  // settle lazily opened descriptors
    // Counted only after a first request, so that descriptors opened once and then kept are not
    // taken for leaks.
    const std::size_t before = test::openFdCount();
    for (int round = 0; round < 3; ++round) {
        // Success, refusal and an unknown route leave the server by different paths, each of which
        // has to release what it opened. Three rounds make even a small leak add up.
        for (const char* target : {"/api/files?path=Movies", "/api/files?path=../x", "/api/video?id=Movies/film.mp4",
                                   "/api/video?id=../x", "/api/vtt?id=Movies/film.vtt", "/nowhere"})
            (void)get(port, target);
        (void)get(port, "/api/video?id=Movies/film.mp4", {{"Range", "bytes=0-1,5-9"}});
        (void)get(port, "/api/video?id=Movies/film.mp4", {{"Range", "bytes=999999-"}});
        {
            // Asks for the film and hangs up before reading it.
            test::Client gone(port);
            // The client closes at the end of this scope, so the server may meet the hang-up in
            // the middle of sending, with the film still open.
            gone.sendRaw("GET /api/video?id=Movies/film.mp4 HTTP/1.1\r\nHost: x\r\n\r\n");
        }
        {
            test::Client garbage(port);
            // Bytes that form no request line, to cover the path on which parsing itself fails.
            garbage.sendRaw("\x01\x02\x03\r\n\r\n");
            (void)garbage.read();
        }
    }
    // The server notices closed connections a little later than the client closes them, so the
    // count is polled for up to five seconds. It may also end below the start, if the connection
    // of the first request was still open when that was counted.
    EXPECT_TRUE(test::waitFor([&] { return test::openFdCount() <= before; }, std::chrono::seconds(5)))
        << "before " << before << ", after " << test::openFdCount();
}

}  // namespace
}  // namespace vidmora::server
