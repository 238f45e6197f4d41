/*
 * Turns YAML text into JSON trees and writes JSON values back as block-style YAML. For reading,
 * libyaml's events are pulled one at a time and a stack of open collections builds the tree, with
 * finished nodes handed to their parent. A selective read builds just the wanted keys and falls
 * back to a full read when the root mapping has a `<<`. The root scan walks the same events but
 * keeps no tree unless such a merge forces one. Writing is a recursive walk that chooses between
 * plain and quoted text so that a string does not come back as another type. A thread-local stop
 * callback, installed by a guard, is picked up when an event source is constructed.
 */
#include "base/yaml_text.hpp"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/big_buffer.hpp"
#include "base/json_text.hpp"

namespace quorvi::base::yaml_text {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// libyaml hands over tags with the `!!` shorthand already expanded, so `!!int` in a document is
// compared here as its full form.
constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagMap = "tag:yaml.org,2002:map";
constexpr std::string_view kTagSeq = "tag:yaml.org,2002:seq";
constexpr std::string_view kTagMerge = "tag:yaml.org,2002:merge";

// ---------------------------------------------------------------------------------
// Errors

std::string position(const yaml_mark_t& mark) {
  return "line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

std::unexpected<ParseError> syntax_error(std::string message) {
  return std::unexpected(ParseError{ErrorKind::syntax, std::move(message)});
}

std::unexpected<ParseError> conversion_error(std::string message) {
  return std::unexpected(ParseError{ErrorKind::conversion, std::move(message)});
}

// The trailing `true` sets a field that the other errors built here leave at its default, so a
// caller can tell the nesting limit from ordinary syntax errors.
ParseError nesting_error(const yaml_mark_t& mark) {
  return ParseError{ErrorKind::syntax,
                    "YAML nesting deeper than " + std::to_string(kMaxDepth) + " levels at " + position(mark), true};
}

// Builds the text from the parser's own error fields, so it has to run while the parser that
// failed still exists. Reader errors carry a byte offset, while the remaining kinds carry line and
// column marks.
std::string libyaml_message(const yaml_parser_t& p) {
  const std::string problem = p.problem ? p.problem : "invalid YAML";
  switch (p.error) {
    case YAML_MEMORY_ERROR: return "out of memory while reading YAML";
    case YAML_READER_ERROR: {
      std::string text = problem + " at byte " + std::to_string(p.problem_offset);
      // A value of -1 means libyaml has no offending byte to show. Otherwise the low eight bits
      // are printed as two hex digits: 0x1b splits into 1 and b and adds " (#x1b)".
      if (p.problem_value != -1) {
        static constexpr char hex[] = "0123456789abcdef";
        const unsigned v = static_cast<unsigned>(p.problem_value) & 0xFFu;
        text += " (#x";
        text += hex[v >> 4];
        text += hex[v & 15];
        text += ')';
      }
      return text;
    }
    default: {
      std::string text = problem + " at " + position(p.problem_mark);
      // The context names the construct being read and where it began, which often lies well
      // before the problem itself. It is null when libyaml has none to give.
      if (p.context) text += " (" + std::string(p.context) + " at " + position(p.context_mark) + ")";
      return text;
    }
  }
}

// ---------------------------------------------------------------------------------
// The event source

thread_local const std::function<bool()>* t_stop = nullptr;

// Owns the libyaml parser and the one event it last produced. The text passed in is not copied
// here, so it must outlive the object.
class EventSource {
 public:
  explicit EventSource(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      // An empty string_view may hold a null pointer, which libyaml refuses as input. One static
      // byte stands in for it, with the length still zero.
      static const unsigned char empty[1] = {0};
      const auto* data = text.data() ? reinterpret_cast<const unsigned char*>(text.data()) : empty;
      if (t_stop != nullptr) {
        // Fed piece by piece so that the stop is asked between pieces.
        stop_ = t_stop;
        rest_ = std::string_view(reinterpret_cast<const char*>(data), text.size());
        yaml_parser_set_input(&parser_, &EventSource::read_piece, this);
      } else {
        // With no stop installed, libyaml reads straight from the caller's text and no callback is
        // involved.
        yaml_parser_set_input_string(&parser_, data, text.size());
      }
    }
  }
  ~EventSource() {
    // The two flags keep the cleanup to what really exists: an event that was delivered, and a
    // parser that was initialised.
    if (have_event_) yaml_event_delete(&event_);
    if (ok_) yaml_parser_delete(&parser_);
  }
  // The parser keeps a pointer to this object as its callback data when fed in pieces, and it owns
  // raw buffers, so a copy would share or free them twice.
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  // The returned pointer refers to the single event slot and is valid until the next call, which
  // frees that event. Callers must copy out the text they want to keep.
  ParseResult<const yaml_event_t*> next() {
    if (!ok_) return syntax_error("out of memory while reading YAML");
    if (have_event_) {
      yaml_event_delete(&event_);
      have_event_ = false;
    }
    if (!yaml_parser_parse(&parser_, &event_)) {
      // A stop reaches libyaml as a failed read, so its own message would speak of an input error.
      // The flag set by the callback is looked at first to report the stop instead.
      if (stopped_) return syntax_error(std::string(kStoppedText));
      return syntax_error(libyaml_message(parser_));
    }
    have_event_ = true;
    if (event_.type == YAML_DOCUMENT_START_EVENT) {
      // Explicit and implicit documents both raise a start event, so a second one is refused as
      // soon as it begins. The first has been read completely by then, but the whole read still
      // fails.
      if (seen_document_) {
        return syntax_error("expected a single YAML document, found another at " + position(event_.start_mark));
      }
      seen_document_ = true;
    }
    return &event_;
  }

 private:
  // libyaml's read callback: returning 0 signals failure, and returning 1 with a size of zero
  // signals the end of the input.
  static int read_piece(void* data, unsigned char* buffer, size_t size, size_t* size_read) {
    auto* self = static_cast<EventSource*>(data);
    if ((*self->stop_)()) {
      self->stopped_ = true;
      return 0;
    }
    // Takes no more than libyaml's buffer holds or than is left. With 10 bytes left and room for
    // 4, the calls deliver 4, 4 and 2 bytes, then 0, which ends the input.
    const size_t n = std::min(size, self->rest_.size());
    std::copy_n(self->rest_.data(), n, buffer);
    self->rest_.remove_prefix(n);
    *size_read = n;
    return 1;
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool ok_ = false;
  bool have_event_ = false;
  bool seen_document_ = false;
  const std::function<bool()>* stop_ = nullptr;
  std::string_view rest_;
  bool stopped_ = false;
};

// A missing anchor or tag is a null pointer in the event; mapping it to an empty view lets callers
// test for both with empty().
std::string_view text_of(const yaml_char_t* p) {
  return p ? std::string_view(reinterpret_cast<const char*>(p)) : std::string_view();
}

// Uses the stored length rather than a terminator, so a NUL produced by an escape such as "\0"
// stays part of the value.
std::string_view scalar_value(const yaml_event_t& ev) {
  return {reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length};
}

// A quoted "<<" is an ordinary key; the style check is what keeps the two apart.
bool is_merge_key(const yaml_event_t& ev) {
  const auto tag = text_of(ev.data.scalar.tag);
  return ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && scalar_value(ev) == "<<" &&
         (tag.empty() || tag == kTagMerge);
}

// ---------------------------------------------------------------------------------
// Scalars

bool is_null_form(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Words such as yes, no, on and off are not booleans here and stay text when read. The writer
// quotes them nonetheless, for the benefit of YAML 1.1 readers.
std::optional<bool> bool_form(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// A number exactly as our writers print it: a decimal integer within 64 bits, or a
// double whose JSON form is this very text.
template <class J>
std::optional<J> canonical_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const char first = s[0];
  // A leading '+' or '.' is enough to make the text a string, since the accepted forms begin with
  // a digit or a minus sign.
  if (!(first == '-' || (first >= '0' && first <= '9'))) return std::nullopt;
  bool integral = true;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (c == '-' && i == 0)) continue;
    // These characters rule out an integer but may belong to a double. A date such as 2001-12-14
    // gets through this loop, and the conversion below then stops at the first inner '-', so it
    // stays text.
    if (c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
      integral = false;
      continue;
    }
    return std::nullopt;
  }
  const char* b = s.data();
  const char* e = b + s.size();
  if (integral) {
    // The longest 64-bit integers take 20 characters, sign included, so the buffer cannot run
    // short.
    char buf[24];
    if (first == '-') {
      std::int64_t v = 0;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) {
        auto w = std::to_chars(buf, buf + sizeof buf, v);
        // The value is printed again and compared with the source, so nothing is lost in spelling:
        // 007 parses as 7, prints as "7" and is therefore kept as the string "007". In the same
        // way -0 prints as "0" and stays text.
        if (std::string_view(buf, static_cast<size_t>(w.ptr - buf)) == s) return J(v);
      }
    } else {
      // Non-negative integers go through the unsigned type to gain its upper half:
      // 18446744073709551615 is a number, while one more overflows and is left as text.
      std::uint64_t v = 0;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) {
        auto w = std::to_chars(buf, buf + sizeof buf, v);
        if (std::string_view(buf, static_cast<size_t>(w.ptr - buf)) == s) return J(v);
      }
    }
    return std::nullopt;
  }
  double d = 0;
  auto r = std::from_chars(b, e, d);
  if (r.ec != std::errc() || r.ptr != e || !std::isfinite(d)) return std::nullopt;
  // The same round-trip rule as for integers: a spelling that differs from the one format_double
  // gives is left as text rather than silently normalised.
  if (base::json_text::format_double(d) != s) return std::nullopt;
  return J(d);
}

template <class J>
J resolve_plain(std::string_view s) {
  // The null test comes first, and it accepts the empty text, which is how a key with nothing
  // after its colon becomes null. What matches no form below falls through to a string, so an
  // untagged plain scalar cannot fail to resolve.
  if (is_null_form(s)) return J(nullptr);
  if (auto b = bool_form(s)) return J(*b);
  if (auto n = canonical_number<J>(s)) return std::move(*n);
  return J(std::string(s));
}

// Empty text gives false, and the number readers below depend on that to refuse a bare sign or an
// exponent without digits.
bool all_of(std::string_view s, bool (*pred)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), pred); }
bool dec_digit(char c) { return c >= '0' && c <= '9'; }
bool oct_digit(char c) { return c >= '0' && c <= '7'; }
bool hex_digit(char c) { return dec_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// !!int: the core schema's decimal, 0o and 0x forms, within 64 bits.
template <class J>
std::optional<J> tagged_int(std::string_view s) {
  // The sign is taken off before the prefix is looked at, so "-0x1F" becomes negative, base 16,
  // digits "1F", magnitude 31, and the result is -31. A leading zero alone does not mean octal:
  // "010" is 10.
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
    if (!all_of(s, base == 16 ? hex_digit : oct_digit)) return std::nullopt;
  } else if (!all_of(s, dec_digit)) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  if (!negative) return J(magnitude);
  // The negative side reaches one further than the positive one, so a magnitude of exactly 2^63
  // passes. Negating in unsigned arithmetic wraps to the same bits, and the cast then yields
  // INT64_MIN without signed overflow.
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
  return J(magnitude == 0 ? std::int64_t{0} : static_cast<std::int64_t>(0 - magnitude));
}

// !!float: the core schema's forms, .inf and .nan included.
template <class J>
std::optional<J> tagged_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    const double inf = std::numeric_limits<double>::infinity();
    return J(negative ? -inf : inf);
  }
  // Compared with the unstripped text, so a signed form such as "-.nan" does not match here. It
  // then fails the digit count below.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return J(std::numeric_limits<double>::quiet_NaN());
  // [0-9]* ( . [0-9]* )? ( [eE] [-+]? [0-9]+ )?, with at least one digit before the exponent
  size_t i = 0, digits = 0;
  while (i < body.size() && dec_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && dec_digit(body[i])) ++i, ++digits;
  }
  // Digits on both sides of the dot count together, so ".5" and "5." each pass with one, while
  // ".", "-" and the empty text are refused.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    if (!all_of(body.substr(i), dec_digit)) return std::nullopt;
    i = body.size();
  }
  // Something is left over after the number, as in "1.5x".
  if (i != body.size()) return std::nullopt;
  std::string text(body);
  // Gives ".5" the form "0.5" before conversion. The text cannot be empty here, because at least
  // one digit was counted.
  if (text[0] == '.') text.insert(text.begin(), '0');
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ptr != text.data() + text.size() || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
    return std::nullopt;
  }
  return J(negative ? -d : d);
}

// Decides a scalar's type from its tag first and its style second: untagged 12 is a number, "12"
// in quotes is a string, and !!str 12 is the string "12". A known tag whose value does not fit is
// a conversion error with the value's position.
template <class J>
ParseResult<J> resolve_scalar(const yaml_event_t& ev) {
  const auto value = scalar_value(ev);
  const auto tag = text_of(ev.data.scalar.tag);
  const bool plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
  if (tag.empty()) return plain ? resolve_plain<J>(value) : J(std::string(value));
  auto bad = [&](std::string_view what) {
    return conversion_error("invalid " + std::string(what) + " value \"" + base::json_text::lossy_utf8(value) +
                            "\" at " + position(ev.start_mark));
  };
  if (tag == kTagStr || tag == "!") return J(std::string(value));
  if (tag == kTagNull) {
    if (!is_null_form(value)) return bad("!!null");
    return J(nullptr);
  }
  if (tag == kTagBool) {
    auto b = bool_form(value);
    if (!b) return bad("!!bool");
    return J(*b);
  }
  if (tag == kTagInt) {
    auto n = tagged_int<J>(value);
    if (!n) return bad("!!int");
    return std::move(*n);
  }
  if (tag == kTagFloat) {
    auto n = tagged_float<J>(value);
    if (!n) return bad("!!float");
    return std::move(*n);
  }
  if (tag == kTagMap || tag == kTagSeq) {
    return conversion_error(std::string(tag == kTagMap ? "!!map" : "!!seq") + " tag on a scalar at " +
                            position(ev.start_mark));
  }
  // A tag that is not known here is ignored, and the scalar resolves as if it had none.
  return plain ? resolve_plain<J>(value) : J(std::string(value));
}

// A collection's tag must not be a scalar type, nor the other collection type.
std::optional<ParseError> check_collection_tag(const yaml_char_t* raw_tag, bool mapping, const yaml_mark_t& mark) {
  // Returns nullopt when the collection is acceptable. Unknown tags pass, so an application's own
  // tag on a mapping does not stop the read.
  const auto tag = text_of(raw_tag);
  if (tag.empty()) return std::nullopt;
  const bool wrong = tag == (mapping ? kTagSeq : kTagMap) || tag == kTagStr || tag == kTagInt || tag == kTagFloat ||
                     tag == kTagBool || tag == kTagNull;
  if (!wrong) return std::nullopt;
  return ParseError{ErrorKind::conversion, std::string(mapping ? "a mapping" : "a sequence") + " tagged " +
                                               std::string(tag) + " at " + position(mark)};
}

// ---------------------------------------------------------------------------------
// Mapping builders. ordered_json keeps the document's order: entries are staged with
// movable keys (the final entries' keys are const, so growing them would copy every
// key) and looked up through a hash index once the mapping is no longer small. json is
// a sorted map already.

template <class J>
class MappingBuilder;

template <>
class MappingBuilder<ordered_json> {
 public:
  // Sets key to value: replaces in place, or appends.
  void put(std::string&& key, ordered_json&& value) {
    // A repeated key takes the last value but keeps its first place: a: 1, b: 2, a: 3 gives a: 3,
    // then b: 2.
    if (ordered_json* slot = find(key)) {
      *slot = std::move(value);
    } else {
      append(std::move(key), std::move(value));
    }
  }
  void put_if_absent(const std::string& key, ordered_json&& value) {
    // Used for `<<` merges, where an entry that already exists must win over the merged one.
    if (!find(key)) append(std::string(key), std::move(value));
  }
  ordered_json finish() {
    ordered_json object = ordered_json::object();
    // Fills the vector underneath ordered_json directly, since its own insertion searches the
    // existing entries for each new key and would make large mappings quadratic. This is correct
    // because put and put_if_absent keep the staged keys unique.
    auto& entries = static_cast<ordered_json::object_t::Container&>(object.get_ref<ordered_json::object_t&>());
    entries.reserve(staged_.size());
    for (auto& [k, v] : staged_) entries.emplace_back(std::move(k), std::move(v));
    return object;
  }

 private:
  static constexpr size_t kLinearLimit = 12;

  // The returned pointer goes into staged_, so it must be used before the next append, which may
  // reallocate.
  ordered_json* find(const std::string& key) {
    if (staged_.size() <= kLinearLimit) {
      for (auto& e : staged_)
        if (e.first == key) return &e.second;
      return nullptr;
    }
    // The index is built at the first lookup with more than 12 entries staged. At that point an
    // empty index can mean nothing but "not built yet".
    if (positions_.empty()) {
      positions_.reserve(staged_.size() * 2);
      for (size_t i = 0; i < staged_.size(); ++i) positions_.emplace(staged_[i].first, i);
    }
    auto it = positions_.find(key);
    return it == positions_.end() ? nullptr : &staged_[it->second].second;
  }

  void append(std::string&& key, ordered_json&& value) {
    // Keeps a built index complete. The key is copied into it before being moved below, and the
    // size before the append is the new entry's position. Without an index nothing needs doing, as
    // find indexes the staged entries later.
    if (!positions_.empty()) positions_.emplace(key, staged_.size());
    staged_.emplace_back(std::move(key), std::move(value));
  }

  // Entries in document order. positions_ is either empty or maps each staged key to its place in
  // this vector.
  std::vector<std::pair<std::string, ordered_json>> staged_;
  std::unordered_map<std::string, size_t> positions_;
};

template <>
class MappingBuilder<json> {
 public:
  void put(std::string&& key, json&& value) {
    // When the key exists, try_emplace moves from neither argument, so value is still intact for
    // the assignment below.
    auto [it, inserted] = map().try_emplace(std::move(key), std::move(value));
    if (!inserted) it->second = std::move(value);  // try_emplace left value alone
  }
  void put_if_absent(const std::string& key, json&& value) { map().try_emplace(key, std::move(value)); }
  // A mapping without entries has not created its object yet, so null is turned into an empty
  // object here.
  json finish() { return object_.is_null() ? json::object() : std::move(object_); }

 private:
  // Made on first use: sequence frames carry a builder too.
  json::object_t& map() {
    if (object_.is_null()) object_ = json::object();
    return object_.get_ref<json::object_t&>();
  }
  json object_;
};

// ---------------------------------------------------------------------------------
// The tree builder

template <class J>
class Builder {
 public:
  // With a selection only the selected top-level values are built (plus anchored nodes).
  explicit Builder(const RootSelection* selection = nullptr) : selection_(selection) {}

  // nullopt result: a selection met a root `<<` and gave up.
  ParseResult<std::optional<J>> run(std::string_view text) {
    // The budget for alias copies depends on the size of the input text and covers the whole run.
    alias_limit_ = alias_node_limit(text.size());
    EventSource source(text);
    for (;;) {
      auto ev = source.next();
      if (!ev) return std::unexpected(std::move(ev.error()));
      const yaml_event_t& e = **ev;
      std::optional<ParseError> err;
      switch (e.type) {
        // Text without a document raises no node events, so root_ is still null and the result is
        // a present null value. That differs from the empty optional returned when giving up.
        case YAML_STREAM_END_EVENT: return std::optional<J>(std::move(root_));
        case YAML_SCALAR_EVENT: err = on_scalar(e); break;
        case YAML_ALIAS_EVENT: err = on_alias(e); break;
        case YAML_MAPPING_START_EVENT:
        case YAML_SEQUENCE_START_EVENT: err = on_start(e); break;
        case YAML_MAPPING_END_EVENT:
        case YAML_SEQUENCE_END_EVENT: err = on_end(); break;
        default: break;
      }
      // Tested before err, because take_key reports giving up through the flag and returns no
      // error.
      if (gave_up_) return std::optional<J>();
      if (err) return std::unexpected(std::move(*err));
    }
  }

 private:
  enum class Kind { mapping, sequence };

  // One open collection. The frames live in a vector, so a reference to one must not be held
  // across a push.
  struct Frame {
    Frame(Kind k, bool s) : kind(k), skipped(s) {}
    Kind kind;
    bool skipped;                  // selection: a collection that is read but not built
    J value;                       // a sequence's items; a mapping's result once finished
    std::optional<size_t> anchor;  // slot in anchors_ to fill at the end
    // Counts the collection itself plus its contents. For [1, [2]] the inner list has 2 nodes and
    // height 1, and the outer one 1 + 1 + 2 = 4 nodes and height 2. Aliases are charged and
    // depth-checked with these numbers, so the subtree need not be walked again.
    size_t nodes = 1;
    size_t height = 1;  // levels of collections in this subtree
    // mappings
    bool have_key = false;
    bool key_is_merge = false;
    bool skip_value = false;  // selection: this key's value is not wanted
    std::string key;
    MappingBuilder<J> entries;
  };

  // The value an alias copies. A collection's anchor is incomplete until its end event, which is
  // how an alias inside its own node is noticed.
  struct Anchor {
    J value;
    size_t nodes = 1;
    size_t height = 0;
    bool complete = false;
    bool scalar = false;
    std::string text;  // a scalar's source text, for use as a key
  };

  bool top_skipped() const { return !stack_.empty() && stack_.back().skipped; }

  // Whether the next node is to be built (anchored nodes are built regardless).
  bool skipping() const {
    // A node is unwanted either because its whole parent is skipped or because the pending key of
    // a built mapping was not selected.
    if (stack_.empty()) return false;
    const Frame& top = stack_.back();
    return top.skipped || (top.kind == Kind::mapping && top.have_key && top.skip_value);
  }

  bool expecting_key() const {
    return !stack_.empty() && stack_.back().kind == Kind::mapping && !stack_.back().have_key;
  }

  // A node that is not attached still completes its place in the parent mapping.
  std::optional<ParseError> node_not_attached() {
    if (stack_.empty()) return std::nullopt;
    Frame& top = stack_.back();
    if (top.kind != Kind::mapping) return std::nullopt;
    // In a skipped mapping keys and values both arrive here, and flipping the flag keeps them
    // paired. In a built mapping just the value of an unwanted key does, so the flag is cleared.
    if (top.skipped) {
      top.have_key = !top.have_key;
    } else if (top.have_key && top.skip_value) {
      top.have_key = false;
    }
    return std::nullopt;
  }

  size_t depth() const { return stack_.size(); }

  // Reusing a name adds a new slot and points the name at it, so later aliases see the new node
  // while an open collection still fills its own slot by index. The returned reference is good
  // until the next anchor is added.
  Anchor& define_anchor(const yaml_char_t* name) {
    anchors_.emplace_back();
    by_name_[std::string(text_of(name))] = anchors_.size() - 1;
    return anchors_.back();
  }

  void define_scalar_anchor(const yaml_char_t* name, J value, std::string_view text) {
    Anchor& a = define_anchor(name);
    a.value = std::move(value);
    a.scalar = true;
    a.complete = true;
    a.text = std::string(text);
  }

  // Records the key for the value that follows and, under a selection, decides whether that value
  // is wanted. A stack of size 1 means the root mapping; size 3 can be an item in a list below a
  // root key.
  std::optional<ParseError> take_key(std::string key, bool merge) {
    Frame& f = stack_.back();
    f.have_key = true;
    f.key_is_merge = merge;
    f.skip_value = false;
    if (selection_ && stack_.size() == 1) {
      if (merge) {
        // Merged-in mappings may supply wanted keys, so the selective read ends here and the
        // caller reads the whole tree instead.
        gave_up_ = true;
        return std::nullopt;
      }
      // The unwanted value is still read for syntax, but it is built just where an anchor makes it
      // reachable by a later alias.
      f.skip_value = std::find(selection_->keys.begin(), selection_->keys.end(), key) == selection_->keys.end();
    } else if (selection_ && stack_.size() == 3 && in_selected_items()) {
      // What a `<<` merges in may hold a wanted key: it is built whole.
      f.skip_value = !merge && std::find(selection_->item_keys.begin(), selection_->item_keys.end(), key) ==
                                   selection_->item_keys.end();
    }
    f.key = std::move(key);
    return std::nullopt;
  }

  // The top frame is a mapping item of the root key whose items keep only some keys.
  bool in_selected_items() const {
    // The three levels must be the root mapping, a list under the key items_of, and a mapping in
    // it. With items_of "steps" and item_keys "id", the entry {id: 1, body: x} under steps keeps
    // id and skips body.
    const Frame& root = stack_[0];
    return !selection_->items_of.empty() && root.kind == Kind::mapping && root.have_key && !root.skip_value &&
           root.key == selection_->items_of && stack_[1].kind == Kind::sequence && !stack_[1].skipped &&
           stack_[2].kind == Kind::mapping;
  }

  static ParseError key_not_scalar(const yaml_mark_t& mark) {
    return ParseError{ErrorKind::conversion, "mapping key is not a scalar at " + position(mark)};
  }

  std::optional<ParseError> on_scalar(const yaml_event_t& e) {
    const auto* anchor = e.data.scalar.anchor;
    const auto text = scalar_value(e);
    // Keys are taken as their source text and are not resolved, so 1: and true: give the string
    // keys "1" and "true".
    if (expecting_key()) {
      if (anchor) define_scalar_anchor(anchor, J(std::string(text)), text);
      if (top_skipped()) return node_not_attached();
      return take_key(std::string(text), is_merge_key(e));
    }
    // An anchored scalar is resolved even in a skipped part, because a wanted alias may name it
    // later. Unanchored ones are passed over without checking their tags against their values.
    if (skipping() && !anchor) return node_not_attached();
    auto value = resolve_scalar<J>(e);
    if (!value) return std::move(value.error());
    if (anchor) define_scalar_anchor(anchor, *value, text);
    return attach(std::move(*value), 1, 0, e.start_mark);
  }

  std::optional<ParseError> on_alias(const yaml_event_t& e) {
    const auto name = text_of(e.data.alias.anchor);
    auto it = by_name_.find(std::string(name));
    // This check and the next run before the skip test, so a broken alias is an error in skipped
    // parts too.
    if (it == by_name_.end()) {
      return ParseError{ErrorKind::syntax,
                        "unknown alias \"" + base::json_text::lossy_utf8(name) + "\" at " + position(e.start_mark)};
    }
    const Anchor& a = anchors_[it->second];
    if (!a.complete) {
      return ParseError{ErrorKind::syntax, "alias \"" + base::json_text::lossy_utf8(name) +
                                               "\" refers to a node that contains it at " + position(e.start_mark)};
    }
    if (expecting_key() && !top_skipped()) {
      if (!a.scalar) return key_not_scalar(e.start_mark);
      // The source text of the anchored scalar becomes the key. It is passed as an ordinary key,
      // so an alias cannot act as a `<<`.
      return take_key(a.text, false);
    }
    if (skipping()) return node_not_attached();
    // Subtracting keeps the test free of overflow, and the difference cannot go below zero because
    // the running sum stays within the limit. With a limit of 1000 and 900 used, a copy of 150
    // nodes is refused since 150 > 100. A few nested aliases could otherwise multiply a short text
    // into a huge tree.
    if (a.nodes > alias_limit_ - alias_nodes_) {
      return ParseError{ErrorKind::syntax, "aliases expand to more than " + std::to_string(alias_limit_) +
                                               " nodes at " + position(e.start_mark)};
    }
    alias_nodes_ += a.nodes;
    // A copy adds its own levels to those already open: inside 3 collections, a value of height 2
    // reaches level 5.
    if (depth() + a.height > kMaxDepth) return too_deep(e.start_mark);
    return attach(J(a.value), a.nodes, a.height, e.start_mark);
  }

  ParseError too_deep(const yaml_mark_t& mark) const { return nesting_error(mark); }

  std::optional<ParseError> on_start(const yaml_event_t& e) {
    const bool mapping = e.type == YAML_MAPPING_START_EVENT;
    const auto* anchor = mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
    const auto* tag = mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag;
    // JSON keys are strings, so a collection cannot serve as one. Inside a skipped mapping it is
    // let through, as nothing is built from it.
    if (expecting_key() && !top_skipped()) return key_not_scalar(e.start_mark);
    if (depth() + 1 > kMaxDepth) return too_deep(e.start_mark);
    const Kind kind = mapping ? Kind::mapping : Kind::sequence;
    // A skipped frame is still pushed, so that its end event finds a partner and the depth limit
    // holds for skipped text as well. It stores no start mark, and on_end must leave starts_ alone
    // for it.
    if (skipping() && !anchor) {
      stack_.emplace_back(kind, true);
      return std::nullopt;
    }
    if (auto err = check_collection_tag(tag, mapping, e.start_mark)) return err;
    Frame& f = stack_.emplace_back(kind, false);
    if (!mapping) f.value = J::array();
    if (anchor) {
      // Registered before the contents are read, so an alias inside the collection finds this
      // incomplete entry and not an earlier anchor of the same name.
      define_anchor(anchor);
      f.anchor = anchors_.size() - 1;
    }
    starts_.push_back(e.start_mark);
    return std::nullopt;
  }

  std::optional<ParseError> on_end() {
    // The frame leaves the stack before its value is attached, because attach takes the top of the
    // stack to be the parent.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.skipped) return node_not_attached();
    const yaml_mark_t mark = starts_.back();
    starts_.pop_back();
    if (f.kind == Kind::mapping) f.value = f.entries.finish();
    if (f.anchor) {
      Anchor& a = anchors_[*f.anchor];
      // The anchor keeps a copy, and the original is moved into the tree below. Collections
      // without an anchor are not copied.
      a.value = f.value;
      a.nodes = f.nodes;
      a.height = f.height;
      a.complete = true;
    }
    return attach(std::move(f.value), f.nodes, f.height, mark);
  }

  // Hands a finished node to the innermost open collection, or makes it the root when none is
  // open. The mark serves just to place a merge error.
  std::optional<ParseError> attach(J value, size_t nodes, size_t height, const yaml_mark_t& mark) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return std::nullopt;
    }
    Frame& p = stack_.back();
    // Reached by an anchored node inside a skipped collection: its anchor has been recorded and
    // the tree does not need it.
    if (p.skipped) return node_not_attached();
    if (p.kind == Kind::sequence) {
      p.value.template get_ref<typename J::array_t&>().push_back(std::move(value));
    } else {
      p.have_key = false;
      // The value of an unselected key, built just for its anchor, is dropped here. The pending
      // key is cleared first so that the next node is read as a key.
      if (p.skip_value) return std::nullopt;
      if (p.key_is_merge) {
        if (auto err = merge_into(p, std::move(value), mark)) return err;
      } else {
        p.entries.put(std::move(p.key), std::move(value));
      }
    }
    // Nodes that a duplicate key replaces or a merge discards are counted too, so the total may
    // exceed what is left in the tree.
    p.nodes += nodes;
    p.height = std::max(p.height, height + 1);
    return std::nullopt;
  }

  // `<<`: a mapping, or a sequence of mappings; keys already present win.
  std::optional<ParseError> merge_into(Frame& p, J value, const yaml_mark_t& mark) {
    // In {<<: [{a: 1}, {a: 2, b: 3}], b: 4} the first item sets a to 1, the second adds just b: 3,
    // and the explicit b then replaces it, giving a: 1, b: 4. Earlier items win over later ones,
    // and explicit keys win wherever they stand.
    auto merge_one = [&](J& source) {
      for (auto& [k, v] : source.template get_ref<typename J::object_t&>()) p.entries.put_if_absent(k, std::move(v));
    };
    if (value.is_object()) {
      merge_one(value);
      return std::nullopt;
    }
    if (value.is_array()) {
      for (auto& item : value)
        if (!item.is_object()) return bad_merge(mark);
      for (auto& item : value) merge_one(item);
      return std::nullopt;
    }
    return bad_merge(mark);
  }

  static ParseError bad_merge(const yaml_mark_t& mark) {
    return ParseError{ErrorKind::conversion, "a << merge needs a mapping or a list of mappings at " + position(mark)};
  }

  const RootSelection* selection_;
  bool gave_up_ = false;
  J root_;
  std::vector<Frame> stack_;
  // Start marks of the built collections still open. Skipped ones have no entry, so this can be
  // shorter than stack_.
  std::vector<yaml_mark_t> starts_;
  // Slots are added and not removed during a run, which keeps the indexes held by frames and by
  // by_name_ valid as the vector grows.
  std::vector<Anchor> anchors_;
  std::unordered_map<std::string, size_t> by_name_;
  size_t alias_nodes_ = 0;
  size_t alias_limit_ = kMinAliasNodes;
};

template <class J>
ParseResult<J> parse_tree(std::string_view text) {
  try {
    auto r = Builder<J>().run(text);
    if (!r) return std::unexpected(std::move(r.error()));
    // Without a selection the builder cannot give up, so the inner optional holds a value here.
    return std::move(**r);
  } catch (const std::bad_alloc&) {
    return syntax_error("out of memory while reading YAML");
  } catch (const std::exception& e) {
    return syntax_error(std::string("YAML reader failed: ") + e.what());
  }
}

// ---------------------------------------------------------------------------------
// The writer

// Replaces invalid UTF-8 once, so the analysis below can assume well-formed text.
struct CleanText {
  // The view points either at the caller's text or at `owned`, so the caller's text must stay
  // alive and the object should be used where it was constructed.
  std::string owned;
  std::string_view view;
  explicit CleanText(std::string_view s) {
    if (base::json_text::is_valid_utf8(s)) {
      view = s;
    } else {
      owned = base::json_text::lossy_utf8(s);
      view = owned;
    }
  }
};

// Characters that must be escaped inside double quotes: C0 controls, DEL, C1 controls,
// the Unicode line and paragraph separators, the byte-order mark and the two
// non-characters U+FFFE/U+FFFF (YAML 1.1 readers refuse them raw).
// Returns the code point to escape at p (length in len), or -1 for a printable one.
long escaped_code_point(const unsigned char* p, size_t avail, size_t& len) {
  const unsigned char c = p[0];
  if (c < 0x80) {
    len = 1;
    return (c < 0x20 || c == 0x7F) ? static_cast<long>(c) : -1;
  }
  // For a lead byte of C2 the code point equals the second byte: C2 85 is U+0085. Second bytes up
  // to 9F are the C1 controls.
  if (c == 0xC2 && avail >= 2) {
    len = 2;
    return p[1] <= 0x9F ? static_cast<long>(p[1]) : -1;
  }
  if (c == 0xE2 && avail >= 3 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
    len = 3;
    return 0x2000 + p[2] - 0x80;  // U+2028 / U+2029
  }
  if (c == 0xEF && avail >= 3 && ((p[1] == 0xBB && p[2] == 0xBF) || (p[1] == 0xBF && p[2] >= 0xBE))) {
    len = 3;
    // EF BF BE gives 0xFFC0 + 0xBE - 0x80 = 0xFFFE.
    return p[1] == 0xBB ? 0xFEFF : (0xFFC0 + p[2] - 0x80);
  }
  // The lead byte alone gives the length, which holds because the text was made well-formed
  // beforehand.
  len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return -1;
}

bool has_escapes(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    // Printable ASCII is stepped over without the full classification.
    if (p[i] >= 0x20 && p[i] < 0x7F) {
      ++i;
      continue;
    }
    size_t len = 1;
    if (escaped_code_point(p + i, s.size() - i, len) >= 0) return true;
    i += len;
  }
  return false;
}

// Just `a` is folded to lower case, so `b` must already be lower case, as the word list in
// plain_safe is.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Whether a text can be written plain and read back as the same text by a YAML 1.1
// reader (PyYAML, older cores) and a YAML 1.2 core-schema reader (ours).
bool plain_safe(std::string_view s) {
  // Empty plain text would be read back as null.
  if (s.empty()) return false;
  // Null and boolean words of either version, in any case, and the 1.1 merge and
  // value keys.
  static constexpr std::string_view words[] = {"~", "null", "true", "false", "yes", "no",
                                               "y", "n",    "on",   "off",   "<<",  "="};
  // The longest word in the list has 5 characters, so longer texts need no comparison.
  if (s.size() <= 5) {
    for (auto w : words)
      if (equals_ignoring_case(s, w)) return false;
  }
  const char first = s[0];
  // These characters can open some other YAML construct at the start of a scalar. Refusing '-'
  // also covers strings that look like negative numbers, which is why the number test below strips
  // just a '+'.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@` ").find(first) != std::string_view::npos) return false;
  // A trailing space would be dropped by a reader, and a trailing colon would turn the text into a
  // key.
  if (s.back() == ' ' || s.back() == ':') return false;
  if (s.starts_with("...")) return false;  // a document end marker at the start of a line
  // Anything number-like in either version: integers in any base, with `_` or `:`
  // (sexagesimal), floats with or without digits around the dot or exponent, .inf,
  // .nan, and the dotted forms YAML 1.1 counts as floats (1.2.3).
  {
    std::string_view rest = s;
    if (rest[0] == '+') rest.remove_prefix(1);
    if (!rest.empty() && (dec_digit(rest[0]) || rest[0] == '.')) {
      bool numberish = true;
      for (char c : rest) {
        // Deliberately broad: "12:30:45" and even "3rd" count as number-like and get quotes, while
        // "10 apples" has a space and may stay plain.
        const bool ok = dec_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' ||
                        c == ':' || c == '+' || c == '-';
        if (!ok) {
          numberish = false;
          break;
        }
      }
      if (numberish) return false;
    }
  }
  // YAML 1.1 timestamps (2001-12-14, 2001-12-14 21:59:43.10 -5).
  if (s.size() >= 6 && all_of(s.substr(0, 4), dec_digit) && s[4] == '-' && dec_digit(s[5])) return false;
  // A colon followed by a space would start a value, and a space followed by # would start a
  // comment.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  // Line breaks and tabs count as escapes, so text with several lines is written in double quotes
  // on one line.
  return !has_escapes(s);
}

void append_double_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // `run` marks the start of the text not yet copied. For a"b the quote at 1 flushes "a", the
  // escape is written, run becomes 2, and the final flush adds "b".
  size_t i = 0, run = 0;
  auto flush = [&](size_t upto) {
    if (upto > run) out.append(s.data() + run, upto - run);
  };
  while (i < s.size()) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    size_t len = 1;
    const long cp = (c == '"' || c == '\\') ? static_cast<long>(c) : escaped_code_point(p + i, s.size() - i, len);
    // Printable non-ASCII characters stay in the current run and are written as they are.
    if (cp < 0) {
      i += len;
      continue;
    }
    flush(i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x00: out += "\\0"; break;
      case 0x07: out += "\\a"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0B: out += "\\v"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      default:
        if (cp <= 0xFF) {
          out += "\\x";
          out += hex[(cp >> 4) & 15];
          out += hex[cp & 15];
        } else {
          out += "\\u";
          // Four hex digits are enough, since the largest code point that has to be escaped is
          // U+FFFF.
          for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15];
        }
    }
    i += len;
    run = i;
  }
  flush(i);
  out += '"';
}

// Serves keys and string values alike, so a key spelled true is quoted and stays text for a reader
// that resolves keys.
void append_text(std::string& out, std::string_view raw) {
  CleanText text(raw);
  if (plain_safe(text.view)) {
    out += text.view;
  } else {
    append_double_quoted(out, text.view);
  }
}

// Longer implicit keys are refused by YAML 1.1 readers; such keys use the `? ` form.
constexpr size_t kMaxImplicitKey = 1000;

// Good for one run, because the output is moved out at the end. The writing methods return false
// with error_ set, and run turns that into the failure. Depth counts from 1 for the root
// collection.
template <class J>
class Writer {
 public:
  Result<std::string> run(const J& root) {
    try {
      // Growing a large output step by step costs more than a walk that sizes it.
      big_buffer::reserve(out_, estimate(root, 0) + 64);
      // Empty collections are not blocks and take the scalar branch, which writes them as {} or
      // [].
      if (root.is_object() && !root.empty()) {
        if (!mapping(root, 0, false, 1)) return fail(std::move(error_));
      } else if (root.is_array() && !root.empty()) {
        if (!sequence(root, 0, false, 1)) return fail(std::move(error_));
      } else {
        if (!scalar(root)) return fail(std::move(error_));
        out_ += '\n';
      }
      return std::move(out_);
    } catch (const std::bad_alloc&) {
      return fail("out of memory while writing YAML");
    } catch (const std::exception& e) {
      return fail(std::string("YAML writer failed: ") + e.what());
    }
  }

 private:
  // Roughly the written size: texts, indentation and indicators.
  static size_t estimate(const J& v, size_t depth) {
    switch (v.type()) {
      case json::value_t::string: return v.template get_ref<const std::string&>().size() + 2;
      case json::value_t::object: {
        // Stops the recursion at the depth limit, since writing refuses values nested beyond it.
        if (depth >= kMaxDepth) return 0;
        size_t n = 0;
        for (auto it = v.cbegin(); it != v.cend(); ++it)
          n += it.key().size() + 2 * depth + 4 + estimate(*it, depth + 1);
        return n;
      }
      case json::value_t::array: {
        if (depth >= kMaxDepth) return 0;
        size_t n = 0;
        for (const auto& item : v) n += 2 * depth + 3 + estimate(item, depth + 1);
        return n;
      }
      default: return 8;
    }
  }

  static bool is_block(const J& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

  void indent(size_t n) { out_.append(n, ' '); }

  bool scalar(const J& v) {
    switch (v.type()) {
      case json::value_t::null:
      case json::value_t::discarded: out_ += "null"; return true;
      case json::value_t::boolean: out_ += v.template get<bool>() ? "true" : "false"; return true;
      case json::value_t::number_integer:
      case json::value_t::number_unsigned: base::json_text::append(out_, v); return true;
      case json::value_t::number_float: {
        const double d = v.template get<double>();
        if (std::isnan(d)) {
          // The tag is needed to read the value back: untagged .nan and .inf resolve to strings in
          // the reader above.
          out_ += "!!float .nan";
        } else if (std::isinf(d)) {
          out_ += d < 0 ? "!!float -.inf" : "!!float .inf";
        } else {
          const size_t at = out_.size();
          base::json_text::append_double(out_, d);
          // YAML 1.1 floats need a dot and a signed exponent; tag the exponent forms.
          if (out_.find('e', at) != std::string::npos) out_.insert(at, "!!float ");
        }
        return true;
      }
      case json::value_t::string: append_text(out_, v.template get_ref<const std::string&>()); return true;
      case json::value_t::object: out_ += "{}"; return true;
      case json::value_t::array: out_ += "[]"; return true;
      case json::value_t::binary: error_ = "binary values cannot be written as YAML"; return false;
    }
    return true;
  }

  // The value after "key:" or "- ": inline for scalars, on the next lines for blocks.
  bool value_after_indicator(const J& v, size_t ind, size_t depth) {
    if (!is_block(v)) {
      // The space belongs to the inline form alone; a block starts on the next line, so no
      // trailing space is left after the colon.
      out_ += ' ';
      if (!scalar(v)) return false;
      out_ += '\n';
      return true;
    }
    if (depth + 1 > kMaxDepth) return too_deep();
    out_ += '\n';
    return v.is_object() ? mapping(v, ind + 2, false, depth + 1) : sequence(v, ind + 2, false, depth + 1);
  }

  // With first_inline the first key continues the line after "- ", and later keys are indented to
  // line up with it: [{a: 1, b: 2}] is written as "- a: 1" and then "  b: 2".
  bool mapping(const J& m, size_t ind, bool first_inline, size_t depth) {
    for (auto it = m.cbegin(); it != m.cend(); ++it) {
      if (!first_inline) indent(ind);
      first_inline = false;
      const size_t key_at = out_.size();
      append_text(out_, it.key());
      // The length is measured as written, with quotes and escapes. A longer key gets "? " put
      // before it, and its colon moves to a new line at the same indentation.
      if (out_.size() - key_at > kMaxImplicitKey) {
        out_.insert(key_at, "? ");
        out_ += '\n';
        indent(ind);
      }
      out_ += ':';
      if (!value_after_indicator(*it, ind, depth)) return false;
    }
    return true;
  }

  bool sequence(const J& s, size_t ind, bool first_inline, size_t depth) {
    for (const auto& item : s) {
      if (!first_inline) indent(ind);
      first_inline = false;
      out_ += '-';
      if (!is_block(item)) {
        out_ += ' ';
        if (!scalar(item)) return false;
        out_ += '\n';
        continue;
      }
      if (depth + 1 > kMaxDepth) return too_deep();
      out_ += ' ';
      // The item starts on the dash's own line, two columns in, so [[1, 2]] is written as "- - 1"
      // and then "  - 2".
      const bool ok =
          item.is_object() ? mapping(item, ind + 2, true, depth + 1) : sequence(item, ind + 2, true, depth + 1);
      if (!ok) return false;
    }
    return true;
  }

  bool too_deep() {
    error_ = "value nested deeper than " + std::to_string(kMaxDepth) + " levels cannot be written as YAML";
    return false;
  }

  std::string out_;
  std::string error_;
};

}  // namespace

// ---------------------------------------------------------------------------------
// Public API

ParseResult<ordered_json> parse(std::string_view text) { return parse_tree<ordered_json>(text); }

// Same reading rules as parse, but the result's keys are sorted rather than in document order.
ParseResult<json> parse_config(std::string_view text) { return parse_tree<json>(text); }

namespace {

// The root with only the selection built; the whole tree where the selection gave up.
template <class J>
ParseResult<J> parse_selected(std::string_view text, const RootSelection& selection) {
  try {
    auto r = Builder<J>(&selection).run(text);
    if (!r) return std::unexpected(std::move(r.error()));
    // An empty optional means the builder gave up, and the text is then read again from the start
    // below. A null root is a present value and is returned here.
    if (*r) return std::move(**r);
  } catch (const std::bad_alloc&) {
    return syntax_error("out of memory while reading YAML");
  } catch (const std::exception& e) {
    return syntax_error(std::string("YAML reader failed: ") + e.what());
  }
  return parse_tree<J>(text);
}

}  // namespace

ParseResult<ordered_json> parse_selected(std::string_view text, const RootSelection& selection) {
  // The explicit template argument selects the template above; without it the call would resolve
  // to this very function and recurse.
  return parse_selected<ordered_json>(text, selection);
}

ParseResult<json> parse_config_selected(std::string_view text, const RootSelection& selection) {
  return parse_selected<json>(text, selection);
}

ParseResult<std::optional<ordered_json>> parse_top_level_value(std::string_view text, std::string_view key) {
  // The empty second member switches off the selection within list items, so the wanted value is
  // built whole.
  const RootSelection selection{{key}, {}};
  auto parsed = parse_selected<ordered_json>(text, selection);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  ordered_json root = std::move(*parsed);
  // Nothing is returned both for a root that is not a mapping and for a missing key. A key whose
  // value is null gives a present null instead.
  if (!root.is_object()) return std::optional<ordered_json>();
  auto it = root.find(std::string(key));
  if (it == root.end()) return std::optional<ordered_json>();
  return std::optional<ordered_json>(std::move(*it));
}

ParseResult<RootScan> scan_root(std::string_view text) {
  try {
    EventSource source(text);
    RootScan scan;
    // What an alias check needs to know about an anchor; the text is kept for scalars used as root
    // keys.
    struct AnchorInfo {
      bool complete = false;
      bool scalar = false;
      std::string text;
    };
    std::unordered_map<std::string, AnchorInfo> anchors;
    std::vector<std::string> open_anchors;  // per open collection: its anchor ("" none)
    std::unordered_set<std::string> seen_keys;
    bool root_mapping = false, expecting_key = false, root_merge = false;
    size_t depth = 0;

    // Keeps keys in order of first appearance and ignores repeats. The set takes a copy, so the
    // key can still be moved into the list.
    auto add_key = [&](std::string key) {
      if (seen_keys.insert(key).second) scan.keys.push_back(std::move(key));
    };

    for (;;) {
      auto next = source.next();
      if (!next) return std::unexpected(std::move(next.error()));
      const yaml_event_t& e = **next;
      // At depth 1 an event belongs to the root mapping itself, so it is either a key or the start
      // of a value.
      const bool at_root_entry = root_mapping && depth == 1;
      switch (e.type) {
        case YAML_STREAM_END_EVENT:
          if (root_merge) {
            // The merged keys are not visible from the root's own events, so the text is read
            // again in full and the list is replaced by the tree's keys. Conversion errors deeper
            // in the text surface in this case.
            auto full = parse_tree<ordered_json>(text);
            if (!full) return std::unexpected(std::move(full.error()));
            scan.keys.clear();
            if (full->is_object())
              for (auto it = full->begin(); it != full->end(); ++it) scan.keys.push_back(it.key());
          }
          return scan;
        case YAML_SCALAR_EVENT: {
          if (e.data.scalar.anchor) {
            anchors[std::string(text_of(e.data.scalar.anchor))] = {true, true, std::string(scalar_value(e))};
          }
          if (depth == 0) {
            auto value = resolve_scalar<ordered_json>(e);
            if (!value) return std::unexpected(std::move(value.error()));
            // A root that resolves to a number, boolean or null leaves the scan's kind at its
            // default.
            if (value->is_string()) {
              scan.kind = RootKind::text;
              scan.text = value->get<std::string>();
            }
          } else if (at_root_entry) {
            if (expecting_key) {
              if (is_merge_key(e)) {
                root_merge = true;
              } else {
                add_key(std::string(scalar_value(e)));
              }
            }
            // Scalars at this level alternate between key and value, so either one flips the
            // expectation.
            expecting_key = !expecting_key;
          }
          break;
        }
        case YAML_ALIAS_EVENT: {
          const std::string name(text_of(e.data.alias.anchor));
          auto it = anchors.find(name);
          if (it == anchors.end()) {
            return syntax_error("unknown alias \"" + base::json_text::lossy_utf8(name) + "\" at " +
                                position(e.start_mark));
          }
          if (!it->second.complete) {
            return syntax_error("alias \"" + base::json_text::lossy_utf8(name) +
                                "\" refers to a node that contains it at " + position(e.start_mark));
          }
          if (at_root_entry) {
            if (expecting_key) {
              if (!it->second.scalar)
                return conversion_error("mapping key is not a scalar at " + position(e.start_mark));
              add_key(it->second.text);
            }
            expecting_key = !expecting_key;
          }
          break;
        }
        case YAML_MAPPING_START_EVENT:
        case YAML_SEQUENCE_START_EVENT: {
          const bool mapping = e.type == YAML_MAPPING_START_EVENT;
          const auto* anchor = mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
          // Just the root's keys are checked for this; a collection used as a key deeper down
          // passes the scan.
          if (at_root_entry && expecting_key) {
            return conversion_error("mapping key is not a scalar at " + position(e.start_mark));
          }
          // The reader's own limit, and the scan's: libyaml's cost per token grows with
          // the nesting of flow collections, so a deep text would take quadratic time.
          if (depth + 1 > kMaxDepth) return std::unexpected(nesting_error(e.start_mark));
          if (depth == 0) {
            if (auto err = check_collection_tag(mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag, mapping,
                                                e.start_mark)) {
              return std::unexpected(std::move(*err));
            }
            scan.kind = mapping ? RootKind::mapping : RootKind::sequence;
            root_mapping = mapping;
            expecting_key = true;
          }
          // Pushed even when empty, so that open_anchors has one entry for each open collection
          // and the end event can pop without asking.
          std::string name(text_of(anchor));
          if (!name.empty()) anchors[name] = {false, false, {}};
          open_anchors.push_back(std::move(name));
          ++depth;
          break;
        }
        case YAML_MAPPING_END_EVENT:
        case YAML_SEQUENCE_END_EVENT:
          --depth;
          if (!open_anchors.back().empty()) anchors[open_anchors.back()].complete = true;
          open_anchors.pop_back();
          // Depth has already been lowered, so 1 here means a value of the root mapping just
          // closed and a key comes next. Closing the root itself gives 0 and changes nothing.
          if (root_mapping && depth == 1) expecting_key = !expecting_key;
          break;
        default: break;
      }
    }
  } catch (const std::bad_alloc&) {
    return syntax_error("out of memory while reading YAML");
  } catch (const std::exception& e) {
    return syntax_error(std::string("YAML reader failed: ") + e.what());
  }
}

// Fails for binary values, for nesting beyond kMaxDepth and when memory runs out; the text is then
// discarded.
Result<std::string> write(const json& value) { return Writer<json>().run(value); }
Result<std::string> write(const ordered_json& value) { return Writer<ordered_json>().run(value); }

void set_entry(ordered_json& mapping, std::string_view key, ordered_json value) {
  // A value that is not a mapping is replaced by an empty one, and its former content is lost.
  if (!mapping.is_object()) mapping = ordered_json::object();
  auto& entries = static_cast<ordered_json::object_t::Container&>(mapping.get_ref<ordered_json::object_t&>());
  for (auto& e : entries) {
    if (e.first == key) {
      e.second = std::move(value);
      return;
    }
  }
  // Appending directly is fine because the loop above has shown that the key is absent.
  entries.emplace_back(std::string(key), std::move(value));
}

bool remove_entry(ordered_json& mapping, std::string_view key) {
  // Returns false and changes nothing when the value is not a mapping or lacks the key.
  if (!mapping.is_object()) return false;
  auto& entries = static_cast<ordered_json::object_t::Container&>(mapping.get_ref<ordered_json::object_t&>());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].first != key) continue;
    if (i + 1 != entries.size()) {
      // pair<const string, ...> cannot be assigned: rebuild the slot from the last entry.
      std::destroy_at(&entries[i]);
      std::construct_at(&entries[i], std::move(entries.back()));
    }
    entries.pop_back();
    return true;
  }
  return false;
}

// Guards nest: the earlier callback is remembered and put back on destruction. The thread-local
// points into this object, so it must be destroyed on the thread that made it, in reverse order of
// creation, and outlive the reads it covers.
StopGuard::StopGuard(std::function<bool()> stop) : stop_(std::move(stop)), previous_(t_stop) { t_stop = &stop_; }
StopGuard::~StopGuard() { t_stop = previous_; }

}  // namespace quorvi::base::yaml_text
