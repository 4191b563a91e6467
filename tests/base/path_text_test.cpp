/*
 * Checks path handling as text alone; none of these paths needs to exist.
 */
#include "base/path_text.h"

#include <gtest/gtest.h>

namespace vidmora {
namespace {

TEST(Paths, CleanAndJoin) {
    struct Case {
        std::string a, b, joined;
    } cases[] = {
        {"/out", "in.mp4", "/out/in.mp4"},
        {"/out/", "in.mp4", "/out/in.mp4"},
        {"/a/b/../c", "x", "/a/c/x"},
        {"/", "../x", "/x"},
        {".", "x.mp4", "x.mp4"},
        {"", "x.mp4", "x.mp4"},
        {"../up", "./x", "../up/x"},
        {"a//b/./", "", "a/b"},
        {"/usr/bin/..", "../Resources/bin", "/Resources/bin"},
    };
    // An absolute path cannot climb above the root, so "/" with "../x" gives /x.
    for (const auto& c : cases) EXPECT_EQ(joinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
    EXPECT_EQ(cleanPath(""), ".");
    EXPECT_EQ(cleanPath("a/.."), ".");
    EXPECT_EQ(cleanPath("../../a"), "../../a");
    // The first inner ".." cancels "a" and the second climbs one level further.
    EXPECT_EQ(cleanPath("../a/../../b"), "../../b");
}

}  // namespace
}  // namespace vidmora
