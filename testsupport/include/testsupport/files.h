#pragma once
// Small file helpers of the tests.

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// The first file named name in a folder of PATH; "" when there is none.
std::string findOnPath(const std::string& name);

// The regular files below folder whose names end in ending, sorted; none
// when the folder cannot be read.
std::vector<std::filesystem::path> filesEndingIn(const std::filesystem::path& folder, const std::string& ending);

}  // namespace testsupport
