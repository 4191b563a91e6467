/*
 * Checks how errors are built in layers: each wrap puts its prefix before the message below it and
 * keeps that error as its cause.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

using vidmora::Error;

TEST(Error, WrappingPrefixesTheMessageAndKeepsTheCauseChain) {
    Error root = Error::fromErrno(ENOENT);
    Error mid = Error::wrap("ffprobe: ", root);
    Error top = Error::wrap("get duration: ", mid);

    EXPECT_EQ(top.message(), "get duration: ffprobe: No such file or directory");
    ASSERT_NE(top.cause(), nullptr);
    EXPECT_EQ(top.cause()->message(), "ffprobe: No such file or directory");
    ASSERT_NE(top.cause()->cause(), nullptr);
    // Two wraps around one root make a chain of three, and the root has no cause.
    EXPECT_EQ(top.cause()->cause()->cause(), nullptr);
    // The system code at the root stays reachable from the top.
    EXPECT_TRUE(top.is(std::errc::no_such_file_or_directory));
}

TEST(Error, MessageWithTheCauseInTheMiddleKeepsTheCause) {
    Error cause("exit status 1");
    Error e("ffprobe: " + cause.message() + " (bad file)", cause);
    EXPECT_EQ(e.message(), "ffprobe: exit status 1 (bad file)");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), "exit status 1");
    // The cause was made from text alone, so there is no system code to pass up.
    EXPECT_FALSE(e.code());
}
