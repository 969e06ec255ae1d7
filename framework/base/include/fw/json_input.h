#pragma once
// JSON texts from input (a task, a config, an input line, a frame record, a
// dataset file), parsed within the bounds that keep every later use of the
// value safe: no raw NUL byte, at which a parser stops reading, and no
// nesting deeper than kMaxJsonDepth, which the recursive code that copies,
// prints and loads values could not take.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fw {

// The deepest nesting of arrays and objects that a JSON text from input may have.
constexpr int kMaxJsonDepth = 1000;

// A text refused for a NUL byte or for its depth; what() says which.
class JsonInputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses text as nlohmann::json::parse does, and throws what it throws for a
// text that is not JSON. Throws JsonInputError for a raw NUL byte, "<subject>
// holds a NUL byte at byte N" (N from 1), and for an array or object nested
// more than kMaxJsonDepth levels deep, "<subject> nests arrays and objects
// more than 1000 levels deep"; nothing deeper than the bound is built.
nlohmann::json parseJsonInput(const std::string& text, const std::string& subject);

// The same for a text whose top level is an array of records, where a record
// nested too deep is refused alone: it is kept without the values beyond the
// bound, its index (from 0) is appended to deepRecords, and the other records
// are read. A text that is not an array is refused whole, as above.
nlohmann::json parseJsonRecords(const std::string& text, const std::string& subject, std::vector<size_t>& deepRecords);

}  // namespace fw
