/*
 * Turns JSON text into a flat tape of tokens and reads values back from it in order through a
 * cursor. TapeBuilder takes the parser's events, appends tokens and copies keys and strings into
 * one shared buffer; containers are patched with their end position when they close. A parse
 * failure is not thrown but kept in the tape's error beside the tokens read so far, and
 * Cursor::truncated raises it later. The readers and the helpers that word their errors all stop
 * by throwing DecodeError through fail.
 */
#include "models/codec.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace quorvi::models::codec {
namespace {

// Builds the tape from nlohmann's SAX events. Returning false stops the parser.
class TapeBuilder {
 public:
  using json = nlohmann::json;

  TapeBuilder(Tape& tape, std::string_view input) : tape_(tape), input_(input) {}

  bool null() { return push(Tok::Null); }
  bool boolean(bool v) { return push(v ? Tok::True : Tok::False); }
  bool number_integer(json::number_integer_t v) {
    if (!value()) return false;
    Token& t = emplace(Tok::Int);
    t.i = v;
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (!value()) return false;
    Token& t = emplace(Tok::Uint);
    t.u = v;
    return true;
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    // JSON has no form for infinity or NaN, so such a value ends the parse before a token is
    // written.
    if (!std::isfinite(v)) return stop("number out of range");
    if (!value()) return false;
    Token& t = emplace(Tok::Float);
    t.d = v;
    return true;
  }
  bool string(json::string_t& s) { return value() && text(Tok::String, s); }
  bool binary(json::binary_t&) { return stop("binary values are not JSON"); }
  bool key(json::string_t& s) {
    // A key arrives only directly inside an object, so the innermost open container is that
    // object. Objects are counted here and arrays in value(), so a member is not counted twice.
    // Repeated keys count each time: {"a":1,"a":2} gives a length of 2.
    ++tape_.tokens[open_.back()].len;
    return text(Tok::Key, s);
  }
  bool start_object(std::size_t) { return open(Tok::BeginObject); }
  bool end_object() { return close(Tok::EndObject); }
  bool start_array(std::size_t) { return open(Tok::BeginArray); }
  bool end_array() { return close(Tok::EndArray); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (ex.id == 406) {
      // A number too large for a double; nlohmann's text has no position.
      const std::size_t end = std::min(position, input_.size());
      std::size_t line = 1, column = 0;
      for (std::size_t i = 0; i < end; ++i) {
        if (input_[i] == '\n') ++line, column = 0;
        else ++column;
      }
      tape_.error = "number out of range at line " + std::to_string(line) + ", column " + std::to_string(column);
    } else {
      tape_.error = syntax_text(ex.what());
    }
    return false;
  }

 private:
  // nlohmann's message is "[json.exception.parse_error.101] parse error at line L,
  // column C: syntax error while parsing value - REASON; last read: 'TOKEN'; expected X".
  // Kept: the position, the reason and what was expected; dropped: the echo of input.
  static std::string syntax_text(std::string_view msg) {
    std::string where;
    std::string_view detail = msg;
    if (auto at = msg.find("at line "); at != std::string_view::npos) {
      auto colon = msg.find(": ", at);
      if (colon != std::string_view::npos) {
        where = std::string(msg.substr(at, colon - at));
        detail = msg.substr(colon + 2);
      }
    }
    if (auto dash = detail.find(" - "); dash != std::string_view::npos) detail = detail.substr(dash + 3);
    std::string reason(detail);
    if (auto last = reason.find("; last read: '"); last != std::string::npos) {
      // Searches from the back because the echoed token may itself hold this text. The + 1 skips
      // only the token's closing quote, so "invalid literal; last read: 'trx'; expected X" becomes
      // "invalid literal; expected X".
      auto expected = reason.rfind("'; expected ");
      reason = reason.substr(0, last) + (expected != std::string::npos && expected > last ? reason.substr(expected + 1) : "");
    }
    if (where.empty()) return "syntax error: " + reason;
    return "syntax error " + where + ": " + reason;
  }

  bool stop(const char* why) {
    tape_.error = why;
    return false;
  }
  // The reference holds only until the next token is appended, since the vector may then move its
  // storage. Callers fill the token in at once.
  Token& emplace(Tok kind) {
    Token& t = tape_.tokens.emplace_back();
    t.kind = kind;
    t.len = 0;
    t.u = 0;
    return t;
  }
  // A value starts: counts it as an element of an enclosing array.
  bool value() {
    if (!open_.empty()) {
      Token& parent = tape_.tokens[open_.back()];
      if (parent.kind == Tok::BeginArray) ++parent.len;
    }
    return true;
  }
  bool push(Tok kind) {
    value();
    emplace(kind);
    return true;
  }
  bool text(Tok kind, const std::string& s) {
    // The token keeps its length in 32 bits; without this check the cast below would wrap.
    if (s.size() > std::numeric_limits<std::uint32_t>::max()) return stop("string too long");
    Token& t = emplace(kind);
    t.len = static_cast<std::uint32_t>(s.size());
    // Taken before the append, so it marks where this text starts. After "ab", the string "cde"
    // gets offset 2 and length 3. Offsets stay right when the buffer grows, where pointers would
    // not.
    t.off = tape_.strings.size();
    tape_.strings += s;
    return true;
  }
  bool open(Tok kind) {
    // Limits the containers open at once, which also bounds the recursion of the readers that walk
    // the tape.
    if (open_.size() >= kMaxDepth) return stop("recursion limit exceeded");
    value();
    // Stores the index that the begin token is about to take, so this has to come before emplace.
    open_.push_back(tape_.tokens.size());
    Token& t = emplace(kind);
    // Marks a container whose end has not been seen. It stays so when the parse stops inside it,
    // which tells readers that its length is not final.
    t.u = kOpen;
    return true;
  }
  bool close(Tok kind) {
    const std::size_t begin = open_.back();
    open_.pop_back();
    // The size before emplace is the index of the end token. For [1] the begin token is at 0, the
    // number at 1 and the end at 2, so the begin token gets 2 here and a length of 1 from value().
    tape_.tokens[begin].u = tape_.tokens.size();
    emplace(kind);
    return true;
  }

  Tape& tape_;
  // Kept only to work out line and column for a number out of range.
  std::string_view input_;
  std::vector<std::size_t> open_;
};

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

}  // namespace

void fail(std::string text) { throw DecodeError{std::move(text)}; }

Tape Tape::parse(std::string_view text) {
  Tape tape;
  // Both sizes are guesses to save regrowth, not limits: 800 bytes of text reserve 104 tokens and
  // 400 bytes of strings.
  tape.tokens.reserve(text.size() / 8 + 4);
  tape.strings.reserve(text.size() / 2);
  TapeBuilder builder(tape, text);
  try {
    // The final true makes the parser strict: anything but white space after the first value is an
    // error.
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    // An error already set by the builder is more exact, so it is kept.
    if (!tape.error) tape.error = std::string("syntax error: ") + e.what();
  }
  return tape;
}

void Cursor::truncated() const {
  fail(tape_.error ? *tape_.error : std::string("syntax error: unexpected end of input"));
}

std::string Cursor::describe(const Token& t) const {
  switch (t.kind) {
    case Tok::Null: return "null";
    case Tok::True: return "boolean `true`";
    case Tok::False: return "boolean `false`";
    case Tok::Int: return "integer `" + std::to_string(t.i) + "`";
    case Tok::Uint: return "integer `" + std::to_string(t.u) + "`";
    case Tok::Float: return "floating point `" + json_text::format_double(t.d) + "`";
    case Tok::String: {
      std::string out = "string ";
      append_debug_string(out, text(t));
      return out;
    }
    case Tok::BeginArray: return "sequence";
    case Tok::BeginObject: return "map";
    default: return "end of value";
  }
}

void type_error(const Cursor& c, const Token& found, std::string_view expected) {
  fail("invalid type: " + c.describe(found) + ", expected " + std::string(expected));
}

void invalid_integer(const Cursor& c, const Token& t, std::string_view width) {
  fail("invalid value: " + c.describe(t) + ", expected " + std::string(width));
}

// Folds only the second text, so "tcp" matches "TCP" but "Tcp" and "TCP" do not. A caller that
// also accepts the exact spelling has to compare it separately.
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
  // The lower-case forms follow all the original ones: A and B give "expected one of `A`, `B`,
  // `a`, `b`".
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
  const Token& t = c.next();
  if (t.kind == Tok::True) out = true;
  else if (t.kind == Tok::False) out = false;
  else type_error(c, t, "a boolean");
}

void read(Cursor& c, std::string& out) {
  const Token& t = c.next();
  // type_error throws, so a mismatch leaves the output as it was.
  if (t.kind != Tok::String) type_error(c, t, "a string");
  out.assign(c.text(t));
}

// Any JSON value, members in document order; a key repeated inside one object keeps
// its last value at its first position. Depth is bounded by the tape.
void read(Cursor& c, nlohmann::ordered_json& out) {
  using ordered_json = nlohmann::ordered_json;
  const Token& t = c.next();
  switch (t.kind) {
    case Tok::Null: out = nullptr; return;
    case Tok::True: out = true; return;
    case Tok::False: out = false; return;
    case Tok::Int: out = t.i; return;
    case Tok::Uint: out = t.u; return;
    case Tok::Float: out = t.d; return;
    case Tok::String: out = std::string(c.text(t)); return;
    case Tok::BeginArray: {
      out = ordered_json::array();
      auto& arr = out.get_ref<ordered_json::array_t&>();
      // The length is used only for a closed array; for one cut short the loop below still reads
      // what is there until the cursor fails.
      if (t.u != kOpen) arr.reserve(t.len);
      while (c.peek().kind != Tok::EndArray) read(c, arr.emplace_back());
      c.next();
      return;
    }
    case Tok::BeginObject: {
      out = ordered_json::object();
      auto& obj = out.get_ref<ordered_json::object_t&>();
      if (t.u != kOpen) obj.reserve(t.len);
      // Positions by key, so that large objects avoid a scan of all members for each key. Small
      // ones skip the map and its string copies.
      std::unordered_map<std::string, std::size_t> index;  // built once the object grows
      constexpr std::size_t kScan = 16;
      for (;;) {
        const Token& k = c.next();
        if (k.kind == Tok::EndObject) break;
        const std::string_view key = c.text(k);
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
            // Runs once, when the object has reached 16 members; from then on each new key is
            // added below to keep the map in step.
            for (std::size_t i = 0; i < obj.size(); ++i) index.emplace((obj.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
          }
          if (auto it = index.find(std::string(key)); it != index.end()) at = it->second;
        }
        if (at < obj.size()) {
          // A repeated key writes over its first slot: {"a":1,"b":2,"a":3} finds position 0 for
          // the second "a" and ends as a = 3, b = 2.
          read(c, (obj.begin() + static_cast<std::ptrdiff_t>(at))->second);
        } else {
          // Must come before the member is appended, while the size is still the position it will
          // take.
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

}  // namespace quorvi::models::codec
