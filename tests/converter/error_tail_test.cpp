/*
 * Feeds captured ffmpeg stderr to ffmpegErrorTail and compares the whole returned text, prefix and
 * separators included. It needs neither ffmpeg nor files, because each case carries its input as a
 * literal.
 */
#include "converter/error_tail.h"

#include <gtest/gtest.h>

#include <string>

namespace conv = vidmora::converter;

// Empty input gives an empty tail, while input of nothing but blanks still gives the prefix.
// Otherwise the last five useful lines are trimmed and joined with " | ": of l1 to l8, l4 to l8
// stay.
TEST(FfmpegErrorTail, NamesTheLinesThatExplainTheFailure) {
    // None of these four lines may reach the tail, even when there is room: the option case has
    // two useful lines, and the three free places are not filled up from the banner.
    const std::string banner =
        "ffmpeg version 5.1.8-0+deb12u1 Copyright (c) 2000-2025 the FFmpeg developers\n"
        "  built with gcc 12 (Debian 12.2.0-14+deb12u1)\n"
        "  configuration: --prefix=/usr --extra-version=0+deb12u1 --enable-gpl\n"
        "  libavutil      57. 28.100 / 57. 28.100\n";
    struct Case {
        std::string stderrText, tail;
    } cases[] = {
        {"", ""},
        {"l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\n", "\nLast ffmpeg output: l4 | l5 | l6 | l7 | l8"},
        {"  only line  \n", "\nLast ffmpeg output: only line"},
        {" \n\t \n", "\nLast ffmpeg output: "},
        // What a terminal shows of a line rewritten with carriage returns.
        {"a\r\nframe=  1 fps=0.0\rframe=  9 fps=0.0\rlast words\n", "\nLast ffmpeg output: a | last words"},
        // No banner: the option error is what explains it.
        {banner + "Unrecognized option 'allow_sw'.\nError splitting the argument list: Option not found\n",
         "\nLast ffmpeg output: Unrecognized option 'allow_sw'. | Error splitting the argument list: Option not found"},
        // A full disk: the line that says so, not x264's closing statistics.
        {banner + "Input #0, matroska,webm, from 'in.mkv':\n"
                  "frame=  100 fps= 50 q=29.0 size=    4864kB time=00:00:03.96 bitrate=10051.1kbits/s speed=1.98x\r"
                  "av_interleaved_write_frame(): No space left on device\n"
                  "[mp4 @ 0x55d1] Application provided invalid, non monotonically increasing dts to muxer\n"
                  "Error writing trailer of /out/clip.mp4: No space left on device\n"
                  "frame=  120 fps= 48 q=-1.0 Lsize=    5112kB time=00:00:04.76 bitrate=8790.2kbits/s speed=1.9x\n"
                  "video:5000kB audio:100kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: 0.2%\n"
                  "[libx264 @ 0x55d2] frame I:1     Avg QP:20.00  size: 60000\n"
                  "[libx264 @ 0x55d2] mb I  I16..4: 10.0% 80.0% 10.0%\n"
                  "[libx264 @ 0x55d2] kb/s:8400.00\n"
                  "[aac @ 0x55d3] Qavg: 200.000\n"
                  "Conversion failed!\n",
         "\nLast ffmpeg output: av_interleaved_write_frame(): No space left on device | "
         "[mp4 @ 0x55d1] Application provided invalid, non monotonically increasing dts to muxer | "
         "Error writing trailer of /out/clip.mp4: No space left on device"},
    };
    // The input is printed on a mismatch, since the cases have no names.
    for (const auto& c : cases) EXPECT_EQ(conv::ffmpegErrorTail(c.stderrText), c.tail) << c.stderrText;
}
