#pragma once
// Everything the process logs while the object lives, for tests to read back.
#include <string>
#include <vector>

namespace vidmora::testsupport {

// Points the logger at a private in-memory file; standard error again afterwards.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const;
    // One entry per line, without the time stamp.
    std::vector<std::string> lines() const;

private:
    int fd_;
};

}  // namespace vidmora::testsupport
