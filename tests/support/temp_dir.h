#pragma once
// A private folder for one test, and small files in it.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vidmora::testsupport {

// A fresh folder under /tmp, removed with everything in it when the object goes, even
// subfolders a test left without permissions. Never under $TMPDIR: tests point TMPDIR at
// one of these and then list it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Canonical, so it compares equal to what realpath-based code computes.
    const std::filesystem::path& path() const { return path_; }
    // A name inside, as the text most code under test takes.
    std::string operator/(std::string_view name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Throws when the file cannot be written, so a broken fixture does not pass for a finding.
void writeFile(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);
// Empty when the file cannot be read.
std::string readFile(const std::filesystem::path& path);
// The file's lines without their line feeds; none when it cannot be read (a log not yet made).
std::vector<std::string> readLines(const std::filesystem::path& path);

}  // namespace vidmora::testsupport
