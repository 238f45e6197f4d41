/*
 * Turns JSON text into tokens one at a time and builds plain values from them: booleans, strings
 * and whole ordered_json trees. The state left by the previous token decides what next() may
 * accept, so a reader has to take tokens in document order and finish each value it starts.
 * Containers move the depth up and down, and the flag stored for each depth tells whether a comma
 * leads to a key or to another element. Malformed text, wrong types and unknown enum texts end in
 * the same exception, with a message built here. After the outermost value, finish() checks what
 * is left.
 */
#include "plugin/models/codec.hpp"

#include <cmath>
#include <unordered_map>

namespace quorvi::plugin::models::codec {
namespace {

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

void append_debug_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          out += "\\u{";
          if (ch >= 0x10) out += hex[ch >> 4];
          out += hex[ch & 15];
          out += '}';
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += '"';
}

void fail(std::string text) { throw DecodeError{std::move(text)}; }

void Cursor::syntax(const char* at, std::string_view reason) const {
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  fail("syntax error at line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1) + ": " +
       std::string(reason));
}

void Cursor::open(bool object) {
  // Checked before the increment: the 128th nested container still opens and the 129th fails. The
  // highest index written is therefore kMaxDepth, which is why object_ has one slot more than
  // that.
  if (depth_ >= kMaxDepth) fail("recursion limit exceeded");
  object_[++depth_] = object;
  state_ = object ? State::KeyOrEnd : State::ValueOrEnd;
}

// A finished container counts as a finished value of its parent. The depth has to drop first,
// because scalar_done() chooses between Done and AfterValue by the depth that remains.
void Cursor::close() {
  --depth_;
  scalar_done();
}

Token Cursor::next() {
  skip_ws();
  switch (state_) {
    case State::Value: return value();
    case State::ValueOrEnd:
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        close();
        return Token(Tok::EndArray);
      }
      return value();
    case State::KeyOrEnd:
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        close();
        return Token(Tok::EndObject);
      }
      return key();
    // The colon is checked only when the value is asked for, not with the key. A caller can thus
    // reject a key, for example as a duplicate, before a fault behind it is noticed.
    case State::Colon:
      if (p_ == end_) syntax(p_, "unexpected end of input; expected ':'");
      if (*p_ != ':') syntax(p_, "expected ':'");
      ++p_;
      skip_ws();
      return value();
    case State::AfterValue: {
      if (p_ == end_)
        syntax(p_, object_[depth_] ? "unexpected end of input; expected ',' or '}'"
                                   : "unexpected end of input; expected ',' or ']'");
      const char ch = *p_;
      // After a comma a key or value must follow; the closing bracket is accepted only directly
      // after the opening one or after a value. So "[1,]" and a trailing comma in an object are
      // syntax errors.
      if (ch == ',') {
        ++p_;
        skip_ws();
        return object_[depth_] ? key() : value();
      }
      if (object_[depth_] && ch == '}') {
        ++p_;
        close();
        return Token(Tok::EndObject);
      }
      if (!object_[depth_] && ch == ']') {
        ++p_;
        close();
        return Token(Tok::EndArray);
      }
      syntax(p_, object_[depth_] ? "expected ',' or '}'" : "expected ',' or ']'");
    }
    case State::Done: break;
  }
  syntax(p_, "unexpected text after the value");
}

// Walks a local pointer over the same states as next() and changes nothing, so the two must be
// kept in step. It judges by the first character only: any number is reported as Int, and "nul" as
// Null, although next() may return Uint or Float, or throw.
Tok Cursor::peek_kind() const {
  const char* q = p_;
  auto ws = [&] {
    while (q < end_ && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) ++q;
  };
  auto classify = [&]() -> Tok {
    if (q == end_) return Tok::Invalid;
    switch (*q) {
      case '{': return Tok::BeginObject;
      case '[': return Tok::BeginArray;
      case '"': return Tok::String;
      case 'n': return Tok::Null;
      case 't': return Tok::True;
      case 'f': return Tok::False;
      default: return (*q == '-' || is_digit(*q)) ? Tok::Int : Tok::Invalid;
    }
  };
  ws();
  if (q == end_) return Tok::Invalid;
  switch (state_) {
    case State::Value: return classify();
    case State::ValueOrEnd: return *q == ']' ? Tok::EndArray : classify();
    case State::KeyOrEnd: return *q == '}' ? Tok::EndObject : *q == '"' ? Tok::Key : Tok::Invalid;
    case State::Colon:
      if (*q != ':') return Tok::Invalid;
      ++q;
      ws();
      return classify();
    case State::AfterValue:
      if (*q == ',') {
        ++q;
        ws();
        if (!object_[depth_]) return classify();
        return q < end_ && *q == '"' ? Tok::Key : Tok::Invalid;
      }
      if (*q == '}' && object_[depth_]) return Tok::EndObject;
      if (*q == ']' && !object_[depth_]) return Tok::EndArray;
      return Tok::Invalid;
    case State::Done: return Tok::Invalid;
  }
  return Tok::Invalid;
}

Token Cursor::key() {
  if (p_ == end_) syntax(p_, "unexpected end of input; expected string literal");
  if (*p_ != '"') syntax(p_, "expected string literal");
  Token t(Tok::Key);
  string_into(t);
  // Makes the following next() demand a colon and then a value, so two keys can't come in a row.
  state_ = State::Colon;
  return t;
}

Token Cursor::value() {
  if (p_ == end_) syntax(p_, "unexpected end of input; expected '[', '{', or a literal");
  Token t;
  switch (*p_) {
    case '{':
      ++p_;
      // open() has already set the state for the inside of the container, so both container cases
      // return at once and skip the scalar_done() below, which would overwrite it.
      open(true);
      t.kind = Tok::BeginObject;
      return t;
    case '[':
      ++p_;
      open(false);
      t.kind = Tok::BeginArray;
      return t;
    case '"':
      t.kind = Tok::String;
      string_into(t);
      break;
    case 't':
    case 'f':
    case 'n': {
      static constexpr std::string_view words[] = {"true", "false", "null"};
      static constexpr Tok kinds[] = {Tok::True, Tok::False, Tok::Null};
      const int w = *p_ == 't' ? 0 : *p_ == 'f' ? 1 : 2;
      // The length is compared first so that the view can't reach past the input. Only the prefix
      // is matched: in "nullx" the null is returned, and the x fails at the following step.
      if (static_cast<std::size_t>(end_ - p_) < words[w].size() || std::string_view(p_, words[w].size()) != words[w])
        syntax(p_, "invalid literal");
      p_ += words[w].size();
      t.kind = kinds[w];
      break;
    }
    default:
      if (*p_ != '-' && !is_digit(*p_)) syntax(p_, "expected '[', '{', or a literal");
      number_into(t);
      break;
  }
  scalar_done();
  return t;
}

// Starts on the opening quote and leaves p_ after the closing one. Without escapes the token views
// the input, which must then outlive it.
void Cursor::string_into(Token& t) {
  const char* open_quote = p_;
  const char* q = ++p_;
  bool high = false;
  // The common case: no escapes, the text is a view into the input.
  while (q < end_) {
    const unsigned char ch = static_cast<unsigned char>(*q);
    if (ch == '"' || ch == '\\' || ch < 0x20) break;
    // Remembers whether a raw non-ASCII byte was seen, so that pure ASCII strings skip the UTF-8
    // check.
    high |= ch >= 0x80;
    ++q;
  }
  if (q == end_) syntax(q, "invalid string: missing closing quote");
  if (*q == '"') {
    t.raw = std::string_view(p_, static_cast<std::size_t>(q - p_));
    if (high && !base::json_text::is_valid_utf8(t.raw)) syntax(open_quote, "invalid string: ill-formed UTF-8 byte");
    p_ = q + 1;
    return;
  }
  // Escapes: decode into `owned`.
  t.escaped = true;
  std::string& out = t.owned;
  // Keeps the part already scanned and goes on from q. A bare control character also ends the scan
  // above and arrives here, where the loop reports it at its exact position.
  out.assign(p_, q);
  while (true) {
    if (q == end_) syntax(q, "invalid string: missing closing quote");
    const unsigned char ch = static_cast<unsigned char>(*q);
    if (ch == '"') break;
    if (ch < 0x20) syntax(q, "invalid string: control character must be escaped");
    if (ch != '\\') {
      high |= ch >= 0x80;
      out += static_cast<char>(ch);
      ++q;
      continue;
    }
    // Holds the position of the backslash, so that errors point at the start of the escape even
    // after q has moved on.
    const char* esc = q++;
    if (q == end_) syntax(q, "invalid string: missing closing quote");
    switch (*q++) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&]() -> std::uint32_t {
          if (end_ - q < 4) syntax(esc, "invalid string: '\\u' must be followed by 4 hex digits");
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = hex_value(q[k]);
            if (h < 0) syntax(esc, "invalid string: '\\u' must be followed by 4 hex digits");
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          q += 4;
          return v;
        };
        std::uint32_t cp = hex4();
        // A low half is legal only as the second part of a pair, which is consumed below, so
        // meeting one here means that it stands alone.
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          syntax(esc, "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - q < 2 || q[0] != '\\' || q[1] != 'u')
            syntax(esc, "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
          q += 2;
          const std::uint32_t low = hex4();
          if (low < 0xDC00 || low > 0xDFFF)
            syntax(esc, "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        base::json_text::append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default: syntax(esc, "invalid string: forbidden character after backslash");
    }
  }
  if (high && !base::json_text::is_valid_utf8(out)) syntax(open_quote, "invalid string: ill-formed UTF-8 byte");
  p_ = q + 1;
}

// First marks the extent of the number by the JSON grammar, then converts it. Integers that fit 64
// bits stay exact as Uint or Int; a fraction or exponent gives Float, even for "1.0".
void Cursor::number_into(Token& t) {
  const char* start = p_;
  const char* q = p_;
  const bool negative = *q == '-';
  if (negative) ++q;
  if (q == end_ || !is_digit(*q)) syntax(q, "invalid number; expected digit after '-'");
  // A leading zero ends the integer part. In "[01]" the token is 0, and the 1 then fails because a
  // comma or bracket is expected.
  if (*q == '0') {
    ++q;
  } else {
    while (q < end_ && is_digit(*q)) ++q;
  }
  const char* int_end = q;
  bool is_float = false;
  if (q < end_ && *q == '.') {
    is_float = true;
    ++q;
    if (q == end_ || !is_digit(*q)) syntax(q, "invalid number; expected digit after '.'");
    while (q < end_ && is_digit(*q)) ++q;
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    is_float = true;
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (q == end_ || !is_digit(*q)) syntax(q, "invalid number; expected digit after exponent sign");
    while (q < end_ && is_digit(*q)) ++q;
  }
  p_ = q;
  if (!is_float) {
    std::uint64_t magnitude = 0;
    const char* digits = negative ? start + 1 : start;
    auto r = std::from_chars(digits, int_end, magnitude);
    if (r.ec == std::errc()) {
      if (!negative) {
        t.kind = Tok::Uint;
        t.u = magnitude;
        return;
      }
      if (magnitude == 0) {
        t.kind = Tok::Uint;  // "-0" is the integer 0
        t.u = 0;
        return;
      }
      // The limit is 2^63, the magnitude of the smallest int64. The unsigned subtraction wraps, so
      // 5 becomes 2^64 - 5 and the cast gives -5, with no signed overflow at the limit itself.
      if (magnitude <= std::uint64_t{1} << 63) {
        t.kind = Tok::Int;
        t.i = static_cast<std::int64_t>(0 - magnitude);
        return;
      }
    }
    // Too large for a 64-bit integer: read as a floating-point number.
  }
  // Also takes integers beyond 64 bits: 18446744073709551616 (2^64) becomes a Float and may lose
  // digits, so the typed integer readers refuse it as a wrong type.
  double d = 0;
  auto r = std::from_chars(start, q, d);
  if (r.ec == std::errc::result_out_of_range || !std::isfinite(d)) {
    if (r.ec == std::errc::result_out_of_range && is_float) {
      // Underflow reads as zero, as strtod does; overflow fails.
      bool tiny = false;
      for (const char* e = start; e < q; ++e) {
        if (*e == 'e' || *e == 'E') {
          tiny = e + 1 < q && e[1] == '-';
          break;
        }
      }
      if (tiny) {
        t.kind = Tok::Float;
        t.d = negative ? -0.0 : 0.0;
        return;
      }
    }
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* e = begin_; e < start; ++e) {
      if (*e == '\n') ++line, line_start = e + 1;
    }
    fail("number out of range at line " + std::to_string(line) + ", column " + std::to_string(start - line_start + 1));
  }
  if (r.ec != std::errc()) syntax(start, "invalid number");
  t.kind = Tok::Float;
  t.d = d;
}

// Counts open containers instead of recursing. The skipped part is still tokenized in full, so its
// syntax errors are reported, but keys repeated inside it are not noticed.
void Cursor::skip_value() {
  const Token t = next();
  if (t.kind != Tok::BeginObject && t.kind != Tok::BeginArray) return;
  std::size_t depth = 1;
  while (depth > 0) {
    const Token x = next();
    if (x.kind == Tok::BeginObject || x.kind == Tok::BeginArray) ++depth;
    else if (x.kind == Tok::EndObject || x.kind == Tok::EndArray)
      --depth;
  }
}

std::size_t Cursor::skip_rest_of_array() {
  std::size_t n = 0;
  // Broken input can't loop forever here: peek_kind() then answers Invalid, and the next() inside
  // skip_value() throws.
  while (peek_kind() != Tok::EndArray) {
    skip_value();
    ++n;
  }
  next();
  return n;
}

// Call it once the outermost value has been taken completely; it looks only at the remaining text,
// not at the parser state.
void Cursor::finish() {
  skip_ws();
  if (p_ != end_) syntax(p_, "trailing characters");
}

std::string Cursor::describe(const Token& t) const {
  switch (t.kind) {
    case Tok::Null: return "null";
    case Tok::True: return "boolean `true`";
    case Tok::False: return "boolean `false`";
    case Tok::Int: return "integer `" + std::to_string(t.i) + "`";
    case Tok::Uint: return "integer `" + std::to_string(t.u) + "`";
    case Tok::Float: return "floating point `" + base::json_text::format_double(t.d) + "`";
    case Tok::String: {
      std::string out = "string ";
      append_debug_string(out, t.text());
      return out;
    }
    case Tok::BeginArray: return "sequence";
    case Tok::BeginObject: return "map";
    // Covers the closing tokens, which reach a typed reader when it asks for a value and the array
    // has already ended.
    default: return "end of value";
  }
}

void type_error(const Cursor& c, const Token& found, std::string_view expected) {
  fail("invalid type: " + c.describe(found) + ", expected " + std::string(expected));
}

// For a number of the right kind that doesn't fit the target, such as "invalid value: integer
// `300`, expected u8"; other kinds go to type_error().
void invalid_integer(const Cursor& c, const Token& t, std::string_view width) {
  fail("invalid value: " + c.describe(t) + ", expected " + std::string(width));
}

// Only the second argument is folded to lower case. Against "Rule", the text "rule" matches but
// "RULE" does not.
bool ascii_lower_equal(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char u = upper[i];
    if (u >= 'A' && u <= 'Z') u = static_cast<char>(u - 'A' + 'a');
    if (text[i] != u) return false;
  }
  return true;
}

void unknown_variant(std::string_view text, const std::string_view* texts, std::size_t count, bool lower_case_alias) {
  std::vector<std::string> accepted;
  for (std::size_t i = 0; i < count; ++i) accepted.emplace_back(texts[i]);
  // The lower-case forms follow all the declared ones, in the same order, so a single variant with
  // aliases already gives the "`A` or `a`" wording.
  if (lower_case_alias) {
    for (std::size_t i = 0; i < count; ++i) {
      std::string lower(texts[i]);
      for (char& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      accepted.push_back(std::move(lower));
    }
  }
  std::string out = "unknown variant `" + std::string(text) + "`, ";
  if (accepted.empty()) {
    out += "there are no variants";
  } else if (accepted.size() == 1) {
    out += "expected `" + accepted[0] + "`";
  } else if (accepted.size() == 2) {
    out += "expected `" + accepted[0] + "` or `" + accepted[1] + "`";
  } else {
    out += "expected one of ";
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      if (i) out += ", ";
      out += "`" + accepted[i] + "`";
    }
  }
  fail(std::move(out));
}

void read(Cursor& c, bool& out) {
  const Token t = c.next();
  if (t.kind == Tok::True) out = true;
  else if (t.kind == Tok::False)
    out = false;
  else
    type_error(c, t, "a boolean");
}

void read(Cursor& c, std::string& out) {
  Token t = c.next();
  if (t.kind != Tok::String) type_error(c, t, "a string");
  // Decoded text is owned by the token and can be moved out; unescaped text is a view and has to
  // be copied.
  if (t.escaped) out = std::move(t.owned);
  else
    out.assign(t.raw);
}

// Any JSON value, members in document order; a key repeated inside one object keeps
// its last value at its first position. Depth is bounded by the tape.
void read(Cursor& c, nlohmann::ordered_json& out) {
  using ordered_json = nlohmann::ordered_json;
  Token t = c.next();
  switch (t.kind) {
    case Tok::Null: out = nullptr; return;
    case Tok::True: out = true; return;
    case Tok::False: out = false; return;
    case Tok::Int: out = t.i; return;
    case Tok::Uint: out = t.u; return;
    case Tok::Float: out = t.d; return;
    case Tok::String: out = t.escaped ? std::move(t.owned) : std::string(t.raw); return;
    case Tok::BeginArray: {
      out = ordered_json::array();
      auto& arr = out.get_ref<ordered_json::array_t&>();
      while (c.peek_kind() != Tok::EndArray) read(c, arr.emplace_back());
      c.next();
      return;
    }
    case Tok::BeginObject: {
      out = ordered_json::object();
      auto& obj = out.get_ref<ordered_json::object_t&>();
      std::unordered_map<std::string, std::size_t> index;  // built once the object grows
      // Small objects are searched linearly. From 16 members on, a hash index from key to position
      // keeps large objects from costing quadratic time.
      constexpr std::size_t kScan = 16;
      for (;;) {
        const Token k = c.next();
        if (k.kind == Tok::EndObject) break;
        const std::string_view key = k.text();
        std::size_t at = obj.size();
        if (obj.size() < kScan) {
          for (std::size_t i = 0; i < obj.size(); ++i) {
            if ((obj.begin() + static_cast<std::ptrdiff_t>(i))->first == key) {
              at = i;
              break;
            }
          }
        } else {
          if (index.empty()) {
            for (std::size_t i = 0; i < obj.size(); ++i)
              index.emplace((obj.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
          }
          if (auto it = index.find(std::string(key)); it != index.end()) at = it->second;
        }
        // A repeated key is read over the old value in place: {"a":1,"b":2,"a":3} gives a = 3
        // before b = 2.
        if (at < obj.size()) {
          read(c, (obj.begin() + static_cast<std::ptrdiff_t>(at))->second);
        } else {
          // An empty index means it has not been built yet; once it exists, each new key must be
          // entered with its position, or a later duplicate would be appended as a second member.
          if (!index.empty()) index.emplace(std::string(key), obj.size());
          obj.emplace_back(std::string(key), nullptr);
          read(c, obj.back().second);
        }
      }
      return;
    }
    default: type_error(c, t, "any valid JSON value");
  }
}

}  // namespace quorvi::plugin::models::codec
