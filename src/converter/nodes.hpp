#pragma once
// Source texts to node lists: the lenient reader, the node preview and the strict
// import conversion; and the core's YAML configuration built from a node list.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "converter/converter.hpp"

namespace quorvi::converter {

// The text to read nodes from: a Base64 body is decoded when it holds links or a list.
std::string converter_source_text(std::string_view text);
// The lenient reader: a YAML node list (root sequence or `proxies`), else every line
// that is a share link. Never fails.
NodeList converter_parse_proxies(std::string_view text);
// Reply of the node preview: {content, count, proxies: [{name, port, server, type}], success}.
nlohmann::json parse_proxy_names(std::string_view text);
// The strict import: every entry must be a node; names made unique and kept clear of
// the group and policy names; the result is a complete core configuration.
Result<std::string> convert_import_nodes(std::string_view text);

Result<std::string> converter_mihomo_yaml(const NodeList& nodes);

}  // namespace quorvi::converter

namespace quorvi::converter::detail {

// The core's YAML configuration of `nodes`, which are moved into the document for the
// write and handed back unchanged (saves copying every record).
Result<std::string> mihomo_yaml_borrowing(NodeList& nodes);

}  // namespace quorvi::converter::detail
