#include "fw/json_input.h"

namespace fw {
namespace {

using nlohmann::json;
using Event = json::parse_event_t;

void refuseNul(const std::string& text, const std::string& subject) {
    const size_t at = text.find('\0');
    if (at != std::string::npos) throw JsonInputError(subject + " holds a NUL byte at byte " + std::to_string(at + 1));
}

std::string tooDeep(const std::string& subject) {
    return subject + " nests arrays and objects more than " + std::to_string(kMaxJsonDepth) + " levels deep";
}

// depth is the number of arrays and objects around the one that starts.
bool opensBeyondTheBound(int depth, Event event) {
    return (event == Event::object_start || event == Event::array_start) && depth >= kMaxJsonDepth;
}

}  // namespace

json parseJsonInput(const std::string& text, const std::string& subject) {
    refuseNul(text, subject);
    const json::parser_callback_t bounded = [&subject](int depth, Event event, json&) {
        if (opensBeyondTheBound(depth, event)) throw JsonInputError(tooDeep(subject));
        return true;
    };
    return json::parse(text, bounded);
}

json parseJsonRecords(const std::string& text, const std::string& subject, std::vector<size_t>& deepRecords) {
    refuseNul(text, subject);
    bool array = false;
    size_t finished = 0;  // records read whole so far
    // A value that the callback refuses is not built, nor anything in it; the
    // parser still reads its text, without recursion.
    const json::parser_callback_t bounded = [&](int depth, Event event, json&) {
        if (depth == 0 && event == Event::array_start) array = true;
        if (opensBeyondTheBound(depth, event)) {
            if (!array) throw JsonInputError(tooDeep(subject));
            if (deepRecords.empty() || deepRecords.back() != finished) deepRecords.push_back(finished);
            return false;
        }
        if (array && depth == 1 && (event == Event::value || event == Event::object_end || event == Event::array_end))
            ++finished;
        return true;
    };
    return json::parse(text, bounded);
}

}  // namespace fw
