/*
 * Small filesystem helpers for tests: reading a whole file as bytes, finding a program in the
 * folders of PATH, and listing the files below a folder by how their names end, sorted so that
 * tests see a fixed order.
 */
#include "testsupport/files.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testsupport {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A stream that failed to open yields no characters, so the result is then empty.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    // Without PATH, only /usr/bin is searched.
    std::stringstream dirs(path ? path : "/usr/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::filesystem::path candidate = std::filesystem::path(dir) / name;
        // An empty field, as between two adjacent colons, is skipped rather than taken as the
        // current folder.
        if (!dir.empty() && std::filesystem::exists(candidate)) return candidate.string();
    }
    return "";
}

std::vector<std::filesystem::path> filesEndingIn(const std::filesystem::path& folder, const std::string& ending) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // Any error, whether opening the folder or stepping through it, ends the walk; the files found
    // so far are kept.
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code typeError;
        // A file whose type cannot be read counts as not regular.
        if (it->is_regular_file(typeError) && name.size() >= ending.size() &&
            name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
            out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace testsupport
