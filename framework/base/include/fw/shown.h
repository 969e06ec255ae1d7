#pragma once
// Input text as a log record or an answer line shows it.

#include <cstddef>
#include <string>

namespace fw {

// The most bytes of an input text that a message shows.
constexpr size_t kShownBytes = 200;

// The text whole up to kShownBytes, else its first kShownBytes bytes and
// "..."; cut says the text is already the start of a longer one. For answer
// lines, whose JSON writer escapes the text itself.
std::string cut(const std::string& text, bool cut = false);

// The text with every control character escaped as JSON escapes it: \n, \r,
// \t, and \u00XX for the other bytes below 0x20 and for 0x7F; also the
// characters that some readers take for line ends, U+0085, U+2028 and
// U+2029, as \u0085, \u2028 and \u2029. Backslashes stay as they are, so a
// text escaped twice reads the same.
std::string escaped(const std::string& text);

// The JSON escape of U+0085, U+2028 or U+2029 (in UTF-8) where one starts at
// text[at] (at below text's size), with its length in bytes; nullptr when
// none starts there.
const char* lineEndEscape(const std::string& text, size_t at, size_t& length);

// The text cut, then escaped: how a log record shows a text from input, so
// that no input can start a line of its own.
std::string shown(const std::string& text, bool cut = false);

// A JSON parser's message with the token it quotes (after "last read: '" or
// "parsing '") shown as above; the rest of the message stays as it is.
std::string shownParserMessage(const std::string& message);

}  // namespace fw
