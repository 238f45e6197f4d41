#pragma once
// The reading and writing machinery behind read_json/write_json. Internal to the
// models: include it only from their .cpp files.
//
// Reading is a pull parser over the text: the typed readers take tokens one at a time
// in document order, so every member is seen, duplicates included (a DOM would drop
// them), and the first fault in document order is the one reported, whether it is a
// syntax error, a type error or a duplicate key. Strings without escapes are views
// into the text; nothing else is buffered. Containers nested deeper than kMaxDepth
// fail, which bounds the recursion of the readers.
//
// Failures throw DecodeError, which never leaves read_json.
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json_text.hpp"
#include "plugin/models/enums.hpp"
#include "plugin/models/ordered_map.hpp"

namespace quorvi::plugin::models::codec {

inline constexpr std::size_t kMaxDepth = 128;

struct DecodeError {
  std::string text;
};

[[noreturn]] void fail(std::string text);

enum class Tok : std::uint8_t {
  Null,
  True,
  False,
  Int,
  Uint,
  Float,
  String,
  Key,
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Invalid,  // only from peek_kind(): what follows is not a token; next() will say why
};

struct Token {
  Tok kind = Tok::Invalid;
  bool escaped = false;
  union {
    std::int64_t i;   // Int (always negative)
    std::uint64_t u;  // Uint
    double d;         // Float
  };
  std::string_view raw;  // String/Key without escapes: a view into the text
  std::string owned;     // String/Key with escapes: the decoded text

  Token() : u(0) {}
  explicit Token(Tok k) : kind(k), u(0) {}
  std::string_view text() const { return escaped ? std::string_view(owned) : raw; }
};

class Cursor {
 public:
  explicit Cursor(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // The next token in document order; throws on malformed text.
  Token next();
  // The kind of the next token without taking it.
  Tok peek_kind() const;
  // Takes one whole value.
  void skip_value();
  // Inside an array: takes the remaining elements and the closing bracket, answering
  // how many elements there were.
  std::size_t skip_rest_of_array();
  // After the value: only whitespace may follow.
  void finish();

  // The found-value part of a type error: null, boolean `true`, integer `5`, ...
  std::string describe(const Token& t) const;

 private:
  enum class State : std::uint8_t { Value, ValueOrEnd, KeyOrEnd, Colon, AfterValue, Done };

  [[noreturn]] void syntax(const char* at, std::string_view reason) const;
  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  Token value();
  Token key();
  void string_into(Token& t);
  void number_into(Token& t);
  void open(bool object);
  void close();
  void scalar_done() { state_ = depth_ == 0 ? State::Done : State::AfterValue; }

  const char* begin_;
  const char* p_;
  const char* end_;
  State state_ = State::Value;
  std::size_t depth_ = 0;
  bool object_[kMaxDepth + 1] = {};  // per depth: object (true) or array
};

[[noreturn]] void type_error(const Cursor& c, const Token& found, std::string_view expected);

// ---------------------------------------------------------------- reading

template <class T>
concept Record = requires {
  T::kName;
  T::kOmitAbsent;
};

template <class T>
concept HasExtra = requires(T& t) {
  t.extra_fields;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

template <Integer T>
constexpr std::string_view width_name() {
  if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 4 ? "i32" : sizeof(T) == 8 ? "i64" : sizeof(T) == 2 ? "i16" : "i8";
  } else {
    return sizeof(T) == 4 ? "u32" : sizeof(T) == 8 ? "u64" : sizeof(T) == 2 ? "u16" : "u8";
  }
}

[[noreturn]] void invalid_integer(const Cursor& c, const Token& t, std::string_view width);

void read(Cursor& c, bool& out);
void read(Cursor& c, std::string& out);
void read(Cursor& c, nlohmann::ordered_json& out);

template <Integer T>
void read(Cursor& c, T& out) {
  const Token t = c.next();
  if (t.kind == Tok::Uint) {
    if (t.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) invalid_integer(c, t, width_name<T>());
    out = static_cast<T>(t.u);
  } else if (t.kind == Tok::Int) {
    if constexpr (std::is_signed_v<T>) {
      if (t.i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          t.i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        invalid_integer(c, t, width_name<T>());
      out = static_cast<T>(t.i);
    } else {
      if (t.i < 0) invalid_integer(c, t, width_name<T>());
      out = static_cast<T>(t.i);
    }
  } else {
    type_error(c, t, width_name<T>());
  }
}

// Unknown variant text of a closed enum.
[[noreturn]] void unknown_variant(std::string_view text, const std::string_view* texts, std::size_t count,
                                  bool lower_case_alias);
bool ascii_lower_equal(std::string_view lower, std::string_view text);

// `s` quoted as a debug form: quotes, backslashes and control characters escaped.
void append_debug_string(std::string& out, std::string_view s);

template <ClosedEnum E>
void read(Cursor& c, E& out) {
  using Tr = EnumTraits<E>;
  const Token t = c.next();
  Token key;
  std::string_view text;
  bool unit_object = false;
  if (t.kind == Tok::String) {
    text = t.text();
  } else if (Tr::unit_object && t.kind == Tok::BeginObject) {
    // {"<text>":null}: the variant name first, then a null value, then nothing more.
    key = c.next();
    if (key.kind != Tok::Key) type_error(c, t, Tr::expected);
    text = key.text();
    unit_object = true;
  } else {
    type_error(c, t, Tr::expected);
  }
  std::size_t found = Tr::texts.size();
  for (std::size_t i = 0; i < Tr::texts.size(); ++i) {
    if (Tr::texts[i] == text) {
      found = i;
      break;
    }
  }
  if (found == Tr::texts.size() && Tr::lower_case_alias) {
    for (std::size_t i = 0; i < Tr::texts.size(); ++i) {
      if (ascii_lower_equal(text, Tr::texts[i])) {
        found = i;
        break;
      }
    }
  }
  if (found == Tr::texts.size()) {
    if (Tr::tun_stack_error) fail("invalid tun stack");
    unknown_variant(text, Tr::texts.data(), Tr::texts.size(), Tr::lower_case_alias);
  }
  if (unit_object) {
    if (c.next().kind != Tok::Null || c.next().kind != Tok::EndObject) type_error(c, t, Tr::expected);
  }
  out = static_cast<E>(found);
}

template <OpenEnum E>
void read(Cursor& c, E& out) {
  const Token t = c.next();
  if (t.kind != Tok::String) type_error(c, t, "a string");
  out = E::from_text(t.text());
}

template <Record R>
void read(Cursor& c, R& out);

template <class T>
void read(Cursor& c, std::optional<T>& out) {
  if (c.peek_kind() == Tok::Null) {
    c.next();
    out.reset();
    return;
  }
  read(c, out.emplace());
}

template <class T>
void read(Cursor& c, std::vector<T>& out) {
  const Token t = c.next();
  if (t.kind != Tok::BeginArray) type_error(c, t, "a sequence");
  while (c.peek_kind() != Tok::EndArray) read(c, out.emplace_back());
  c.next();
}

template <class T>
void read(Cursor& c, OrderedMap<T>& out) {
  const Token t = c.next();
  if (t.kind != Tok::BeginObject) type_error(c, t, "a map");
  for (;;) {
    Token k = c.next();
    if (k.kind == Tok::EndObject) break;
    T value{};
    read(c, value);
    out.insert_or_assign(k.escaped ? std::move(k.owned) : std::string(k.raw), std::move(value));
  }
}

// Field visitors. Each gets every field of the record in declared order, with the key
// as read, the key as written, and the member; `req`, `def` and `opt` say how a
// missing key is handled.
template <class Impl>
struct FieldVisitor {
  template <class T>
  void req(std::string_view key, T& value) {
    self().field(key, key, value, Presence::Required);
  }
  template <class T>
  void req(std::string_view read_key, std::string_view, T& value) {
    self().field(read_key, read_key, value, Presence::Required);
  }
  template <class T>
  void def(std::string_view key, T& value) {
    self().field(key, key, value, Presence::Defaulted);
  }
  template <class T>
  void def(std::string_view read_key, std::string_view, T& value) {
    self().field(read_key, read_key, value, Presence::Defaulted);
  }
  template <class T>
  void opt(std::string_view key, std::optional<T>& value) {
    self().field(key, key, value, Presence::Optional);
  }
  template <class T>
  void opt(std::string_view read_key, std::string_view, std::optional<T>& value) {
    self().field(read_key, read_key, value, Presence::Optional);
  }

  enum class Presence { Required, Defaulted, Optional };

 private:
  Impl& self() { return static_cast<Impl&>(*this); }
};

// Reads the value of `key` into the matching field; reports whether one matched.
struct KeyReader : FieldVisitor<KeyReader> {
  Cursor& c;
  std::string_view key;
  std::uint64_t& seen;
  unsigned index = 0;
  bool matched = false;

  KeyReader(Cursor& cursor, std::string_view k, std::uint64_t& s) : c(cursor), key(k), seen(s) {}

  template <class T>
  void field(std::string_view read_key, std::string_view, T& value, Presence) {
    const unsigned i = index++;
    if (matched || key != read_key) return;
    matched = true;
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) fail("duplicate field `" + std::string(read_key) + "`");
    seen |= bit;
    read(c, value);
  }
};

// After the closing brace: names the first required field that was not seen.
struct MissingCheck : FieldVisitor<MissingCheck> {
  std::uint64_t seen;
  unsigned index = 0;

  explicit MissingCheck(std::uint64_t s) : seen(s) {}

  template <class T>
  void field(std::string_view read_key, std::string_view, T&, Presence p) {
    const unsigned i = index++;
    if (p == Presence::Required && !(seen & (std::uint64_t{1} << i)))
      fail("missing field `" + std::string(read_key) + "`");
  }
};

// The array form: elements are the values in declared order.
template <class R>
struct SeqReader : FieldVisitor<SeqReader<R>> {
  using Presence = typename FieldVisitor<SeqReader<R>>::Presence;
  Cursor& c;
  unsigned index = 0;
  bool ended = false;

  explicit SeqReader(Cursor& cursor) : c(cursor) {}

  template <class T>
  void field(std::string_view, std::string_view, T& value, Presence p) {
    const unsigned i = index++;
    if (!ended && c.peek_kind() == Tok::EndArray) ended = true;
    if (ended) {
      if (p == Presence::Required) {
        unsigned total = 0;
        R probe{};
        CountFields counter;
        R::fields(probe, counter);
        total = counter.count;
        fail("invalid length " + std::to_string(i) + ", expected struct " + std::string(R::kName) + " with " +
             std::to_string(total) + " elements");
      }
      return;
    }
    read(c, value);
  }

  struct CountFields : FieldVisitor<CountFields> {
    unsigned count = 0;
    template <class T>
    void field(std::string_view, std::string_view, T&, typename FieldVisitor<CountFields>::Presence) {
      ++count;
    }
  };
};

template <Record R>
void read(Cursor& c, R& out) {
  const Token t = c.next();
  if (t.kind == Tok::BeginObject) {
    std::uint64_t seen = 0;
    for (;;) {
      const Token k = c.next();
      if (k.kind == Tok::EndObject) break;
      const std::string_view key = k.text();
      KeyReader reader(c, key, seen);
      R::fields(out, reader);
      if (reader.matched) continue;
      if constexpr (HasExtra<R>) {
        nlohmann::ordered_json value;
        read(c, value);
        out.extra_fields.insert_or_assign(std::string(key), std::move(value));
      } else {
        c.skip_value();
      }
    }
    MissingCheck check(seen);
    R::fields(out, check);
    if constexpr (requires { out.after_read(); }) out.after_read();
    return;
  }
  if constexpr (!HasExtra<R>) {
    if (t.kind == Tok::BeginArray) {
      SeqReader<R> reader(c);
      R::fields(out, reader);
      if (c.peek_kind() != Tok::EndArray) {
        const std::size_t total = reader.index + c.skip_rest_of_array();
        fail("invalid length " + std::to_string(total) + ", expected fewer elements in array");
      }
      c.next();
      if constexpr (requires { out.after_read(); }) out.after_read();
      return;
    }
  }
  type_error(c, t, "struct " + std::string(R::kName));
}

// ---------------------------------------------------------------- writing

inline void write_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
inline void write_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Every writer is declared first: they call each other, and ADL cannot find the later
// ones through a std::string argument.
template <class T>
void write(std::string& out, const std::optional<T>& v);
template <class T>
void write(std::string& out, const std::vector<T>& v);
template <class T>
void write(std::string& out, const OrderedMap<T>& m);
template <Record R>
void write(std::string& out, const R& r);

inline void write(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void write(std::string& out, const std::string& v) { base::json_text::append_string(out, v); }
inline void write(std::string& out, const nlohmann::ordered_json& v) { base::json_text::append(out, v); }

template <Integer T>
void write(std::string& out, T v) {
  if constexpr (std::is_signed_v<T>) write_int(out, v);
  else
    write_uint(out, v);
}

template <ClosedEnum E>
void write(std::string& out, E v) {
  base::json_text::append_string(out, to_text(v));
}

template <OpenEnum E>
void write(std::string& out, const E& v) {
  base::json_text::append_string(out, v.text());
}

template <class T>
void write(std::string& out, const std::optional<T>& v) {
  if (v) write(out, *v);
  else
    out += "null";
}

template <class T>
void write(std::string& out, const std::vector<T>& v) {
  out += '[';
  bool first = true;
  for (const auto& e : v) {
    if (!first) out += ',';
    first = false;
    write(out, e);
  }
  out += ']';
}

inline void write_key(std::string& out, std::string_view key) {
  base::json_text::append_string(out, key);
  out += ':';
}

template <class T>
void write(std::string& out, const OrderedMap<T>& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    write_key(out, k);
    write(out, v);
  }
  out += '}';
}

// Appends `"key":value` for each field, in declared order.
template <bool OmitAbsent>
struct FieldWriter {
  std::string& out;
  bool first = true;

  void sep() {
    if (!first) out += ',';
    first = false;
  }
  // Static ASCII key names need no escaping.
  void key(std::string_view k) {
    sep();
    out += '"';
    out += k;
    out += "\":";
  }

  template <class T>
  void req(std::string_view k, const T& v) {
    key(k);
    write(out, v);
  }
  template <class T>
  void req(std::string_view, std::string_view k, const T& v) {
    key(k);
    write(out, v);
  }
  template <class T>
  void def(std::string_view k, const T& v) {
    key(k);
    write(out, v);
  }
  template <class T>
  void def(std::string_view, std::string_view k, const T& v) {
    key(k);
    write(out, v);
  }
  template <class T>
  void opt(std::string_view k, const std::optional<T>& v) {
    opt(k, k, v);
  }
  template <class T>
  void opt(std::string_view, std::string_view k, const std::optional<T>& v) {
    if (OmitAbsent && !v) return;
    key(k);
    write(out, v);
  }
};

template <Record R>
void write(std::string& out, const R& r) {
  out += '{';
  FieldWriter<R::kOmitAbsent> w{out};
  R::fields(r, w);
  if constexpr (HasExtra<R>) {
    for (const auto& [k, v] : r.extra_fields) {
      w.sep();
      write_key(out, k);
      write(out, v);
    }
  }
  out += '}';
}

}  // namespace quorvi::plugin::models::codec
