/*
 * Gives tests a scratch folder and small file helpers; failed setup or writing throws, while
 * cleanup and reading report no error.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vidmora::testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = "/tmp/vidmora-test-XXXXXX";
    // mkdtemp fills in the X's in place, so pattern then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
    std::error_code ec;
    // A folder regains its permissions before increment descends into it; symlinks are skipped, as
    // the change would reach their targets.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void writeFile(const fs::path& path, std::string_view content, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        // Buffered output may fail only here, so flush before the check.
        out.flush();
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    // An explicit chmod makes the mode exact whatever the umask.
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path.string());
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> readLines(const fs::path& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    // "a\n\nb\n" gives "a", "" and "b"; the last line feed adds no entry.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace vidmora::testsupport
