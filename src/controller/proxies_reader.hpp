#pragma once
// A streaming walk over a /proxies body for readers that keep a few fields of each entry
// instead of the whole tree (megabytes for a large profile). Depths: 1 the body's object,
// 2 `proxies`, 3 an entry, 4 and deeper inside an entry's members. As in a whole parse, a
// later duplicate key replaces the earlier one.
//
// `Reader` derives from `ProxiesReader<Reader>` and supplies the entry's part; the walk
// calls these only inside an entry (depth 3 or deeper):
//   begin_entry()                          an entry's object opens
//   entry_key(depth, name)                 a member's key
//   entry_value(depth)                     a value of any kind starts at `depth`
//   bool entry_string(depth, text)         a string; true when it was kept
//   bool entry_number(depth, number)       a whole number; true when it was kept
//   entry_open(depth, is_object)           an object or array opened (now at `depth`)
//   entry_close(depth)                     an object closes (still at `depth`)
//   finish_entry(proxies, name)            the entry's object closed: store what it kept
// and, at depth 2, `plain_entry(proxies, name)` for an entry's value starting (an object
// is then begun by begin_entry; any other value stays as what the reader makes of it).
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

namespace quorvi::controller {

template <class Reader>
class ProxiesReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  using json = nlohmann::json;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t v) override { return number(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(json(v)); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& text) override {
    if (in_entry_ && self().entry_string(depth_, text)) return true;
    return value();
  }
  bool key(string_t& name) override {
    if (depth_ == 1) proxies_key_ = name == "proxies";
    if (depth_ == 2 && in_proxies_) entry_name_ = std::move(name);
    if (depth_ >= 3 && in_entry_) self().entry_key(depth_, name);
    return true;
  }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override {
    if (depth_ >= 4 && in_entry_) self().entry_close(depth_);
    if (depth_ == 3 && in_entry_) {
      self().finish_entry(*proxies_, entry_name_);
      in_entry_ = false;
    }
    if (depth_ == 2) in_proxies_ = false;
    if (depth_ == 1) top_object_ = false;
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 protected:
  // The `proxies` object read so far; none when the body has no `proxies` object.
  std::optional<json>& proxies() { return proxies_; }

 private:
  Reader& self() { return static_cast<Reader&>(*this); }

  // A value (of any kind) starts at the current depth.
  bool value() {
    if (depth_ == 1 && top_object_ && proxies_key_) {
      proxies_.reset();  // a `proxies` that is not an object (an object is handled by open)
      in_proxies_ = false;
    }
    if (depth_ == 2 && in_proxies_) self().plain_entry(*proxies_, entry_name_);
    if (depth_ >= 3 && in_entry_) self().entry_value(depth_);
    return true;
  }
  bool number(json v) {
    if (in_entry_ && self().entry_number(depth_, v)) return true;
    return value();
  }
  bool open(bool is_object) {
    if (!value()) return false;
    if (++depth_ > base::json_text::kMaxDepth) return false;
    if (is_object) {
      if (depth_ == 1) top_object_ = true;
      if (depth_ == 2 && top_object_ && proxies_key_) {
        proxies_ = json::object();
        in_proxies_ = true;
      }
      if (depth_ == 3 && in_proxies_) {
        self().begin_entry();
        in_entry_ = true;
        return true;
      }
    }
    if (depth_ >= 4 && in_entry_) self().entry_open(depth_, is_object);
    return true;
  }

  std::size_t depth_ = 0;
  bool top_object_ = false;
  bool proxies_key_ = false;
  bool in_proxies_ = false;
  bool in_entry_ = false;
  std::string entry_name_;
  std::optional<json> proxies_;
};

}  // namespace quorvi::controller
