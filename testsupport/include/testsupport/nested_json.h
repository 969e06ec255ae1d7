#pragma once
// JSON texts that nest deep, for the tests of the depth bound.

#include <cstddef>
#include <string>

namespace testsupport {

// levels objects, one inside the other, around a number.
inline std::string nestedJson(size_t levels) {
    std::string text;
    for (size_t i = 0; i < levels; ++i) text += "{\"a\":";
    return text + "1" + std::string(levels, '}');
}

}  // namespace testsupport
