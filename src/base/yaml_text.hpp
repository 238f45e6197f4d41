#pragma once
// Our one YAML reader and writer, on libyaml's event API.
//
// Two tree models: `nlohmann::ordered_json` is the YAML tree (mappings keep the
// document's order; used for section editing), `nlohmann::json` is the configuration
// value (keys sorted). Plain nlohmann conversion moves between them
// (`nlohmann::json config(tree);`); `parse_config` builds the sorted model directly.
//
// Reader:
//  - one document; a second document is a syntax error; an empty text (or one of only
//    comments) is null;
//  - anchors and aliases are expanded, at most alias_node_limit(size) nodes in all
//    (beyond that a syntax error, before anything is copied); nesting deeper than
//    kMaxDepth fails;
//  - `<<` (a mapping or a list of mappings) is merged: the mapping's own keys win over
//    merged ones, and among merge sources the first wins; merged keys take the place of
//    the `<<` entry;
//  - a repeated key keeps its first position and takes the later value;
//  - scalar keys are used as their text; other keys are a conversion error;
//  - the standard tags !!str !!int !!float !!bool !!null !!map !!seq decide the type;
//    other tags are looked through;
//  - plain scalars follow the YAML 1.2 core schema (`yes` and `on` are texts), and a
//    plain number is a number only when our number formatter writes it back as the
//    same text (`0123`, `+5`, `0x1F`, `1_000`, `1e3`, `.inf`, `1.50` stay texts);
//    quoted and block scalars are texts.
//
// Writer: block style, 2-space indentation, raw UTF-8. Texts that a YAML 1.1 or 1.2
// reader would take for something else are double-quoted (with escapes). Floats use
// the JSON writer's forms; exponent forms and non-finite values carry a !!float tag
// so that YAML 1.1 readers see a float too.
//
// Nothing here throws.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quorvi::base::yaml_text {

// Alias expansion is bounded by the document's own size as well: a few hundred bytes
// of nested aliases must not become millions of nodes that every later pass pays for.
inline constexpr std::size_t kMaxAliasNodes = 1'000'000;
inline constexpr std::size_t kAliasNodesPerByte = 16;
inline constexpr std::size_t kMinAliasNodes = 10'000;
// The expansion allowed for a document of `text_size` bytes.
constexpr std::size_t alias_node_limit(std::size_t text_size) {
  const std::size_t by_size =
      text_size > kMaxAliasNodes / kAliasNodesPerByte ? kMaxAliasNodes : text_size * kAliasNodesPerByte;
  return by_size < kMinAliasNodes ? kMinAliasNodes : by_size;
}
inline constexpr std::size_t kMaxDepth = 1'000;

// Callers word the two kinds differently: `syntax` covers everything libyaml rejects
// plus document-level problems (a second document, unknown aliases, the expansion and
// nesting limits); `conversion` covers well-formed YAML that has no tree form here
// (a non-scalar key, a bad `<<` value, a value its standard tag does not fit).
enum class ErrorKind { syntax, conversion };

struct ParseError {
  ErrorKind kind = ErrorKind::syntax;
  std::string message;  // with line and column where they are known
  bool too_deep = false;  // the nesting limit (a syntax error)
};

template <class T>
using ParseResult = std::expected<T, ParseError>;

ParseResult<nlohmann::ordered_json> parse(std::string_view text);
ParseResult<nlohmann::json> parse_config(std::string_view text);

// The value of one top-level key of a root mapping, without building the values of the
// other keys: those are read for syntax and anchors only (anchored nodes are built for
// later aliases). nullopt when the root is not a mapping or lacks the key. Gives what
// `parse(text)[key]` gives whenever that parse succeeds.
ParseResult<std::optional<nlohmann::ordered_json>> parse_top_level_value(std::string_view text, std::string_view key);

// A part of a document to read: the values of the root mapping's `keys`, and of these
// the list under `items_of` (when one of them) with each of its mapping items holding
// only its `item_keys` (and what a `<<` merges into it).
struct RootSelection {
  std::vector<std::string_view> keys;
  std::string_view items_of;
  std::vector<std::string_view> item_keys{"name"};
};

// The root as `parse` / `parse_config` give it, with only the selection built: the other
// values are read for syntax and anchors only. A root `<<` is read whole. Where the full
// parse succeeds, the selected values are what it gives (the shortened items aside).
ParseResult<nlohmann::ordered_json> parse_selected(std::string_view text, const RootSelection& selection);
ParseResult<nlohmann::json> parse_config_selected(std::string_view text, const RootSelection& selection);

// What the document's root is, from the event stream, without building a tree.
enum class RootKind { mapping, sequence, text, other };

struct RootScan {
  RootKind kind = RootKind::other;  // other: null (also an empty text), bool, number
  std::vector<std::string> keys;    // a root mapping's keys in order, each once (merged keys included)
  std::string text;                 // the value of a root text
};

// Syntax is checked over the whole text like `parse`, and so is the nesting limit;
// conversion problems below the root's own keys are not looked for.
ParseResult<RootScan> scan_root(std::string_view text);

// Block YAML ending in a line feed. Fails only on a binary value or nesting deeper than
// kMaxDepth (which the reader would refuse).
Result<std::string> write(const nlohmann::json& value);
Result<std::string> write(const nlohmann::ordered_json& value);

// While a guard lives, every reading on its thread asks `stop` between pieces of its
// input (libyaml takes 16 KiB at a time) and fails with kStoppedText once it answers
// true: a caller with a deadline bounds the reading of an outside text by it. Guards
// nest; without one a text is read whole, unasked.
inline constexpr std::string_view kStoppedText = "YAML reading was stopped before its end";
class StopGuard {
 public:
  explicit StopGuard(std::function<bool()> stop);
  ~StopGuard();
  StopGuard(const StopGuard&) = delete;
  StopGuard& operator=(const StopGuard&) = delete;

 private:
  std::function<bool()> stop_;
  const std::function<bool()>* previous_;
};

// Ordered-mapping edits. Setting an existing key replaces its value in place, a new key
// is appended. Removing a key moves the mapping's last entry into the freed place
// (the order of the other keys is otherwise kept). `set_entry` makes a non-mapping an
// empty mapping first; `remove_entry` on a non-mapping does nothing.
void set_entry(nlohmann::ordered_json& mapping, std::string_view key, nlohmann::ordered_json value);
bool remove_entry(nlohmann::ordered_json& mapping, std::string_view key);

}  // namespace quorvi::base::yaml_text
