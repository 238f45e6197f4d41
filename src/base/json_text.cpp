/*
 * Reads and writes JSON text for nlohmann's value types, with an explicit stack or a depth count
 * where nesting could otherwise exhaust the call stack. Parsing feeds the library's SAX events to
 * a depth-limited builder, while the append and dump functions for values end in append_value.
 * append_canonical joins both ends: the events become output text directly, with no value in
 * between. Both writers use append_string and append_double, so strings and floats look the same
 * either way, and the UTF-8 functions rest on utf8_sequence.
 */
#include "base/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace quorvi::base::json_text {
namespace {

// The library's own DOM builder behind a depth count. Its SAX reader keeps an explicit
// stack, so only the value it builds is recursive; stopping at the limit keeps it shallow.
template <class Json>
class DepthLimited : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  explicit DepthLimited(Json& result) : Base(result, /*allow_exceptions=*/false) {}

  // When enter refuses, the false answer stops the reader and the base class never sees the
  // container.
  bool start_object(std::size_t elements) { return enter() && Base::start_object(elements); }
  bool start_array(std::size_t elements) { return enter() && Base::start_array(elements); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    // Copied here because the base class, with exceptions off, remembers only that an error
    // happened and not its text.
    message_ = ex.what();
    return Base::parse_error(position, last_token, ex);
  }
  bool too_deep() const { return too_deep_; }
  const std::string& message() const { return message_; }

 private:
  bool enter() {
    // The flag tells the two failures apart: stopping for depth makes no parse_error call, so
    // message_ is still empty then and parse_limited reports kTooDeep instead.
    if (++depth_ > kMaxDepth) too_deep_ = true;
    return !too_deep_;
  }
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::string message_;
};

template <class Json>
Json parse_limited(std::string_view text, std::string* error) {
  Json result;
  DepthLimited<Json> sax(result);
  // Strict means that anything but white space after the value is an error.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true);
  if (!ok || sax.is_errored()) {
    if (error) *error = sax.too_deep() ? std::string(kTooDeep) : sax.message();
    // The half-built value is dropped; callers recognise the failure by is_discarded. On success,
    // error is left as it was.
    return Json(nlohmann::json::value_t::discarded);
  }
  return result;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `p`, or the length of the maximal
// invalid subpart (>= 1) negated.
int utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  int need;
  // These bounds hold for the second byte only; later bytes may be anything from 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F would
    // encode a surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    // After F0, a second byte below 90 would be an overlong form; after F4, one above 8F would go
    // beyond U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // Text that ends inside a sequence: E2 82 at the end gives -2, so the two bytes become one
    // replacement mark.
    if (p + k >= end) return -k;
    const unsigned char b = p[k];
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    // The byte that does not fit is not counted: E2 28 gives -1, and 28 is then read afresh as a
    // parenthesis.
    if (b < l || b > h) return -k;
  }
  return need + 1;
}

// `indent` < 0 writes the compact form; otherwise every member goes on its own line,
// indented by `indent` spaces per level, with ": " after keys (empty containers stay
// "{}" and "[]").
template <class J>
void append_value(std::string& out, const J& root, int indent = -1, size_t base_depth = 0) {
  // One open container: `it` is the next member to write, and `first` holds until one has been
  // written, which decides the comma.
  struct Frame {
    typename J::const_iterator it;
    typename J::const_iterator end;
    bool object;
    bool first;
  };
  std::vector<Frame> stack;

  auto scalar = [&out](const J& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded: out += "null"; break;
      case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
      case nlohmann::json::value_t::number_integer: {
        char buf[32];
        // The longest 64-bit number takes 20 characters, so the buffer is large enough and the
        // result needs no error test.
        auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::int64_t>());
        out.append(buf, r.ptr);
        break;
      }
      case nlohmann::json::value_t::number_unsigned: {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::uint64_t>());
        out.append(buf, r.ptr);
        break;
      }
      case nlohmann::json::value_t::number_float: append_double(out, v.template get<double>()); break;
      case nlohmann::json::value_t::string: append_string(out, v.template get_ref<const std::string&>()); break;
      case nlohmann::json::value_t::binary: {
        // Not produced by us; written as an array of byte values like nlohmann does.
        out += '[';
        bool first = true;
        for (auto b : v.get_binary()) {
          if (!first) out += ',';
          first = false;
          out += std::to_string(static_cast<unsigned>(b));
        }
        out += ']';
        break;
      }
      default: break;
    }
  };

  const bool pretty = indent >= 0;
  auto newline = [&](size_t depth) {
    out += '\n';
    out.append(depth * static_cast<size_t>(indent), ' ');
  };

  auto open = [&](const J& v) {
    // In compact form an empty container takes the branches below and gives the same text through
    // a frame with no members.
    if (pretty && (v.is_object() || v.is_array()) && v.empty()) {
      out += v.is_object() ? "{}" : "[]";
    } else if (v.is_object()) {
      out += '{';
      stack.push_back({v.cbegin(), v.cend(), true, true});
    } else if (v.is_array()) {
      out += '[';
      stack.push_back({v.cbegin(), v.cend(), false, true});
    } else {
      scalar(v);
    }
  };

  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.end) {
      // The closing frame is still on the stack, hence the minus 1: members of the outermost
      // container stand at base_depth + 1 and its closing bracket at base_depth.
      if (pretty) newline(base_depth + stack.size() - 1);
      out += f.object ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    if (pretty) newline(base_depth + stack.size());
    // Moves the frame on while f is still valid; the old position is kept for the key and value
    // below.
    auto it = f.it++;
    if (f.object) {
      append_string(out, it.key());
      out += pretty ? ": " : ":";
    }
    open(*it);  // may reallocate `stack`; `f` is not used afterwards
  }
}

}  // namespace

void append_double(std::string& out, double value) {
  // JSON has no form for NaN or infinity.
  if (std::isnan(value) || std::isinf(value)) {
    out += "null";
    return;
  }
  // Zero is written apart so that the sign of -0.0 is kept.
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // code below only places those digits anew.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // buf holds [-]d[.ddd]e(+|-)XX
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over: e+02 gives 2 and e-07
  // gives -7.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

  if (negative) out += '-';
  const int n = static_cast<int>(digits.size());
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      // 1500 has the digits 15 and the exponent 3, so 3 + 1 - 2 = 2 zeros follow and the text is
      // 1500.0. The .0 makes a reader take it as a float again.
      if (n <= exponent + 1) {
        out += digits;
        out.append(static_cast<size_t>(exponent + 1 - n), '0');
        out += ".0";
      } else {
        // 12.5 has the digits 125 and the exponent 1: two digits, the point, then the 5.
        out.append(digits, 0, static_cast<size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<size_t>(exponent + 1));
      }
    } else {
      // 0.00125 has the digits 125 and the exponent -3, so two zeros stand between the point and
      // the digits.
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  // Outside -5 to 15 the exponent form is used, without plus or padding: 1e+16 becomes 1e16 and
  // 1.5e-07 becomes 1.5e-7.
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += std::to_string(exponent);
}

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  // Start of the bytes not yet copied. Bytes that need no change only move p, and flush copies the
  // whole stretch at once; after each replaced byte run must be set past it, or that byte would be
  // copied as well.
  const auto* run = p;
  auto flush = [&](const unsigned char* upto) {
    if (upto > run) out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(upto - run));
  };
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      const int len = utf8_sequence(p, end);
      if (len > 0) {
        // A valid sequence stays in the run and is written as it is, not as an escape.
        p += len;
        continue;
      }
      flush(p);
      out += kReplacement;
      // The negated length is the number of bad bytes, which together give one replacement mark.
      p += -len;
      run = p;
      continue;
    }
    flush(p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    ++p;
    run = p;
  }
  flush(p);
  out += '"';
}

// Surrogates and values above U+10FFFF are not tested for, so callers must rule them out. An
// example of the three-byte form: U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  // Exact for valid input; a single bad byte turns into three, so out may still grow.
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const int len = utf8_sequence(p, end);
    if (len > 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
      p += len;
    } else {
      out += kReplacement;
      p += -len;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const int len = utf8_sequence(p, end);
    if (len < 0) return false;
    p += len;
  }
  return true;
}

void append(std::string& out, const nlohmann::json& value) { append_value(out, value); }
void append(std::string& out, const nlohmann::ordered_json& value) { append_value(out, value); }

std::string dump(const nlohmann::json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string dump(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string dump_pretty(const nlohmann::json& value, int indent) {
  std::string out;
  append_pretty(out, value, indent, 0);
  return out;
}

void append_pretty(std::string& out, const nlohmann::json& value, int indent, size_t depth) {
  // A negative indent would select the compact form in append_value; as 0 it keeps the line breaks
  // and only drops the indentation.
  append_value(out, value, indent < 0 ? 0 : indent, depth);
}

nlohmann::json parse(std::string_view text, std::string* error) { return parse_limited<nlohmann::json>(text, error); }

nlohmann::ordered_json parse_ordered(std::string_view text, std::string* error) {
  return parse_limited<nlohmann::ordered_json>(text, error);
}

namespace {

// Writes the compact text of the value being read, as `append(out, parse(text))` would,
// without building the value: everything is written straight into the output as it is
// read, and an object whose keys did not arrive sorted is put in order at its end (of
// equal keys the last one wins, as in a parsed object). A large reply held as a value
// took about eight times its text in small allocations; members kept as texts of their
// own still took about three times, each nesting level copying them once more. Sorted
// keys, as a core usually writes them, cost no copy at all.
class CanonicalWriter {
 public:
  explicit CanonicalWriter(std::string& out) : out_(out) {}

  bool null() { return scalar("null"); }
  bool boolean(bool value) { return scalar(value ? "true" : "false"); }
  bool number_integer(std::int64_t value) { return number(value); }
  bool number_unsigned(std::uint64_t value) { return number(value); }
  bool number_float(double value, const std::string&) {
    next();
    append_double(out_, value);
    return true;
  }
  bool string(std::string& value) {
    next();
    append_string(out_, value);
    return true;
  }
  bool binary(std::vector<std::uint8_t>&) { return false; }  // never read from JSON text

  bool start_object(std::size_t) {
    if (!enter()) return false;
    next();
    out_ += '{';
    // Taken after the brace, so reorder can cut the output back to just behind it.
    stack_.push_back({true, true, out_.size(), {}});
    return true;
  }
  bool key(std::string& key) {
    Frame& frame = stack_.back();
    if (!frame.members.empty()) {
      // The member ends before the comma, so its text holds no separator and reorder can set its
      // own.
      frame.members.back().end = out_.size();
      out_ += ',';
    }
    // The end is filled in by the next key or by end_object, once the value has been written. The
    // key is moved here, so the line below must read it from the member.
    frame.members.push_back({std::move(key), out_.size(), 0});
    append_string(out_, frame.members.back().key);
    out_ += ':';
    return true;
  }
  bool end_object() {
    --depth_;
    Frame& frame = stack_.back();
    if (!frame.members.empty()) frame.members.back().end = out_.size();
    // Inner objects end first, so their texts are already sorted when an outer object moves them.
    // Dropping a duplicate may shorten the output, but outer members start before this object and
    // have no end set yet, so their offsets stay right.
    if (!in_order(frame.members)) reorder(frame);
    stack_.pop_back();
    out_ += '}';
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    next();
    out_ += '[';
    stack_.push_back({false, true, 0, {}});
    return true;
  }
  bool end_array() {
    --depth_;
    stack_.pop_back();
    out_ += ']';
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Member {
    std::string key;
    std::size_t start;  // of `"key":value` in the output
    std::size_t end;
  };
  struct Frame {
    bool object;
    bool first;         // arrays: no element written yet
    std::size_t body;   // objects: where the first member starts
    std::vector<Member> members;
  };

  static bool in_order(const std::vector<Member>& members) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      // Equal neighbours fail this test too, so duplicate keys also go through reorder.
      if (!(members[i - 1].key < members[i].key)) return false;
    }
    return true;
  }

  // Writes the object's members again, sorted by key, the last of equal keys kept.
  void reorder(const Frame& frame) {
    std::vector<const Member*> order;
    order.reserve(frame.members.size());
    for (const auto& m : frame.members) order.push_back(&m);
    // Must be stable: equal keys then stay in the order they were read, and the last of them is
    // the one to keep.
    std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
    // A copy is needed because the output is rewritten over the same place the members are read
    // from.
    const std::string written = out_.substr(frame.body);
    out_.resize(frame.body);
    bool first = true;
    for (std::size_t i = 0; i < order.size(); ++i) {
      // Members b:1, a:2, b:3 sort to a:2, b:1, b:3; b:1 is skipped because an equal key follows,
      // which leaves a:2, b:3.
      if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
      if (!first) out_ += ',';
      first = false;
      // Member offsets count from the start of the whole output, while `written` starts at the
      // body, hence the subtraction.
      out_.append(written, order[i]->start - frame.body, order[i]->end - order[i]->start);
    }
  }

  // The same limit as in DepthLimited, so both ways of reading accept the same nesting.
  bool enter() { return ++depth_ <= kMaxDepth; }
  // Before a value: the comma between array elements.
  void next() {
    // The outermost value needs no comma, and in an object key() has already written it.
    if (stack_.empty() || stack_.back().object) return;
    if (!stack_.back().first) out_ += ',';
    stack_.back().first = false;
  }
  bool scalar(std::string_view text) {
    next();
    out_.append(text);
    return true;
  }
  template <class Int>
  bool number(Int value) {
    next();
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
    return true;
  }

  std::string& out_;
  std::vector<Frame> stack_;
  std::size_t depth_ = 0;
};

}  // namespace

bool append_canonical(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  CanonicalWriter writer(out);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &writer,
                                            nlohmann::detail::input_format_t::json, /*strict=*/true);
  // A failed read may leave part of a value behind; cutting back to the old size gives the caller
  // its text as it was before the call.
  if (!ok) out.resize(start);
  return ok;
}

}  // namespace quorvi::base::json_text
