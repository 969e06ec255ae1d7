#include "zel_text/exit_with_error.h"

#include "fw/shown.h"

#include <cstdlib>
#include <iostream>

namespace zel::text {

std::string compactJson(const nlohmann::json& value) {
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The writer keeps U+0085, U+2028 and U+2029 as they are; some readers
    // take them for line ends. In valid UTF-8 their bytes stand only in strings.
    for (size_t at = text.find_first_of("\xC2\xE2"); at != std::string::npos;
         at = text.find_first_of("\xC2\xE2", at + 1)) {
        size_t length = 0;
        if (const char* escape = fw::lineEndEscape(text, at, length)) text.replace(at, length, escape);
    }
    return text;
}

void exitWithError(int status, const nlohmann::json& error) {
    std::cout.flush();
    std::cerr << compactJson(error) << '\n';
    std::cerr.flush();
    std::exit(status);
}

}  // namespace zel::text
