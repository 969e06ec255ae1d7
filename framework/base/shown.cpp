#include "fw/shown.h"

namespace fw {

std::string shown(const std::string& text, bool cut) {
    if (text.size() > kShownBytes) return text.substr(0, kShownBytes) + "...";
    return cut ? text + "..." : text;
}

std::string shownParserMessage(const std::string& message) {
    size_t start = std::string::npos;
    for (const char* marker : {"last read: '", "parsing '"}) {
        const size_t at = message.find(marker);
        if (at != std::string::npos) {
            start = at + std::char_traits<char>::length(marker);
            break;
        }
    }
    if (start == std::string::npos) return shown(message);
    // The quote ends before "; expected ..." where the parser adds one, else
    // at the message's last quote.
    size_t end = message.rfind("'; expected ");
    if (end == std::string::npos || end < start) end = message.rfind('\'');
    if (end == std::string::npos || end < start) return message.substr(0, start) + shown(message.substr(start));
    return message.substr(0, start) + shown(message.substr(start, end - start)) + shown(message.substr(end));
}

}  // namespace fw
