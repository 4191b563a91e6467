// Looking up carried page files by request path, and their content types.
#include "base/assets.h"

#include <gtest/gtest.h>

namespace vidmora {
namespace {

// The content plays no part in these lookups; one byte is enough to make an asset.
const unsigned char bytes[] = {1};
// Holds a name with a space and a second index.html, while "assets" has no index of its own.
const Asset tree[] = {
    {"frontend/dist/index.html", bytes},
    {"frontend/dist/assets/index.1a2b3c4d.js", bytes},
    {"frontend/dist/assets/a b.css", bytes},
    {"frontend/dist/docs/index.html", bytes},
};

TEST(FindAsset, MapsRequestPathsOntoThePageTree) {
    struct {
        const char* prefix;
        const char* request;
        const char* found;  // nullptr: 404
    } const cases[] = {
        {"frontend/dist", "/", "frontend/dist/index.html"},
        {"frontend/dist", "", "frontend/dist/index.html"},
        {"frontend/dist/", "/index.html", "frontend/dist/index.html"},
        {"frontend/dist", "/assets/index.1a2b3c4d.js", "frontend/dist/assets/index.1a2b3c4d.js"},
        {"frontend/dist", "/assets/a%20b.css", "frontend/dist/assets/a b.css"},
        {"frontend/dist", "/docs/", "frontend/dist/docs/index.html"},
        {"frontend/dist", "/assets/missing.js", nullptr},
        {"frontend/dist", "/assets/", nullptr},
        {"frontend/dist", "/../dist/index.html", nullptr},
        {"frontend/dist", "/assets/%zz.js", nullptr},
        {"frontend", "/index.html", nullptr},
        {"", "/frontend/dist/index.html", "frontend/dist/index.html"},
    };
    // The request is decoded before the lookup, so "a%20b.css" finds "a b.css", and a malformed
    // "%zz" finds nothing. A request ending in a slash means that folder's index.html, which
    // "assets" lacks. "/../dist/index.html" is refused although it would lead back to a file in
    // the tree. With an empty prefix the request alone gives the whole path.
    for (const auto& c : cases) {
        const Asset* a = findAsset(tree, c.prefix, c.request);
        if (!c.found) {
            EXPECT_EQ(a, nullptr) << c.request;
        } else {
            // Has to be an ASSERT: the next check reads through the pointer.
            ASSERT_NE(a, nullptr) << c.request;
            EXPECT_EQ(a->path, c.found);
        }
    }
}

TEST(AssetContentType, KnowsThePageFileKinds) {
    struct {
        const char* path;
        const char* type;
    } const cases[] = {
        {"index.html", "text/html"},
        {"assets/index.1a2b.js", "text/javascript"},
        {"assets/x.CSS", "text/css"},
        {"assets/nunito.woff2", "font/woff2"},
        {"icon.svg", "image/svg+xml"},
        {"data.json", "application/json"},
        {"assets/manifest.1a2b.webmanifest", "application/manifest+json"},
        {"assets/icon-192.1a2b.png", "image/png"},
        {"assets.d/noextension", "application/octet-stream"},
        {"archive.tar.zst", "application/octet-stream"},
    };
    // "x.CSS" shows that case is ignored, and "assets.d/noextension" that a dot in a folder's name
    // is no extension. Unknown endings fall back to application/octet-stream.
    for (const auto& c : cases) EXPECT_EQ(assetContentType(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace vidmora
