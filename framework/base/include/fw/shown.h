#pragma once
// Input text as a log record or an answer line shows it.

#include <cstddef>
#include <string>

namespace fw {

// The most bytes of an input text that a message shows.
constexpr size_t kShownBytes = 200;

// The text whole up to kShownBytes, else its first kShownBytes bytes and
// "..."; cut says the text is already the start of a longer one.
std::string shown(const std::string& text, bool cut = false);

// A JSON parser's message with the token it quotes (after "last read: '" or
// "parsing '") shown as above; the rest of the message stays as it is.
std::string shownParserMessage(const std::string& message);

}  // namespace fw
