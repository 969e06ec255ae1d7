/*
 * Prepares text for display. cut bounds it to kShownBytes and marks a cut with "...", and escaped
 * rewrites control bytes and Unicode line separators as backslash escapes. shown applies both in
 * that order, so the bound counts raw bytes before escapes lengthen the text. shownParserMessage
 * splits a parser message around its quoted input, so only the quoted part and the tail are
 * bounded.
 */
#include "fw/shown.h"

namespace fw {

// The flag marks text the caller has already shortened, so it gains "..." even when it fits.
std::string cut(const std::string& text, bool cut) {
    if (text.size() > kShownBytes) return text.substr(0, kShownBytes) + "...";
    return cut ? text + "..." : text;
}

const char* lineEndEscape(const std::string& text, size_t at, size_t& length) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte != 0xC2 && byte != 0xE2) return nullptr;
    // The length is set from the lead byte before the match is known; on a null return escaped
    // never reads it.
    length = byte == 0xC2 ? 2 : 3;
    return text.compare(at, 2, "\xC2\x85") == 0       ? "\\u0085"
           : text.compare(at, 3, "\xE2\x80\xA8") == 0 ? "\\u2028"
           : text.compare(at, 3, "\xE2\x80\xA9") == 0 ? "\\u2029"
                                                      : nullptr;
}

std::string escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const unsigned char byte = static_cast<unsigned char>(c);
        // Line ends to some readers.
        size_t length = 0;
        if (const char* lineEnd = lineEndEscape(text, i, length)) {
            out += lineEnd;
            // Skips the rest of the sequence; the loop's own increment covers one byte, so a
            // three-byte separator advances i by three in all.
            i += length - 1;
            continue;
        }
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            static const char digits[] = "0123456789abcdef";
            out += "\\u00";
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        }
        }
    }
    return out;
}

std::string shown(const std::string& text, bool cut) { return escaped(fw::cut(text, cut)); }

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
    // If the last quote is the marker's own opening one, end falls before start and everything
    // after the marker is shown as one piece.
    if (end == std::string::npos || end < start)
        return escaped(message.substr(0, start)) + shown(message.substr(start));
    return escaped(message.substr(0, start)) + shown(message.substr(start, end - start)) + shown(message.substr(end));
}

}  // namespace fw
