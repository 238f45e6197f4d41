#pragma once
// Our one JSON writer. Every reply, event payload and stored JSON value goes through
// it so that the text is the same everywhere:
//  - compact, raw UTF-8 (invalid sequences become U+FFFD), lower-case \u escapes;
//  - `json` objects keep their (byte-sorted) key order, `ordered_json` their own order;
//  - floats are the shortest text that reads back exactly, always with a fraction or an
//    exponent: plain for 1e-5 <= |x| < 1e16 ("60.0", "0.00001"), exponent form otherwise
//    ("1e-7", "1.5e300", "1e16"); negative zero is "-0.0"; NaN and infinities are null.
// It never throws.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quorvi::base::json_text {

// Our one JSON reader for text from outside (the page, peers, downloads, the driver):
// like `json::parse(text, nullptr, false)`, and nesting deeper than `kMaxDepth` is
// refused the same way (a discarded value), so that no later recursive copy, compare or
// dump of the value can run out of stack. `error`, when given, gets kTooDeep or the
// reader's own message (which may quote the input: never show it where a secret can be).
inline constexpr std::size_t kMaxDepth = 128;
inline constexpr std::string_view kTooDeep = "recursion limit exceeded";
nlohmann::json parse(std::string_view text, std::string* error = nullptr);
nlohmann::ordered_json parse_ordered(std::string_view text, std::string* error = nullptr);

// Appends the text `append(out, parse(text))` would, without building the value (much
// less memory for a large text); false, with `out` as it was, where `parse` would give a
// discarded value.
bool append_canonical(std::string& out, std::string_view text);

std::string format_double(double value);
void append_double(std::string& out, double value);

// Appends `text` as a quoted JSON string.
void append_string(std::string& out, std::string_view text);

// Appends one code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// Replaces every maximal invalid UTF-8 subsequence by U+FFFD.
std::string lossy_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

void append(std::string& out, const nlohmann::json& value);
void append(std::string& out, const nlohmann::ordered_json& value);
std::string dump(const nlohmann::json& value);
std::string dump(const nlohmann::ordered_json& value);
// The same text spread over lines: one member per line, `indent` spaces per level,
// ": " after keys, empty containers as "{}" and "[]", no final newline.
std::string dump_pretty(const nlohmann::json& value, int indent = 2);
// Appends the pretty text of a value that sits `depth` levels deep in a larger pretty
// text (its inner lines and closing bracket are indented for that level).
void append_pretty(std::string& out, const nlohmann::json& value, int indent, size_t depth);

}  // namespace quorvi::base::json_text
