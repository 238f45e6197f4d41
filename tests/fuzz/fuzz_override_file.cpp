// A YAML override file read and merged into a small configuration.
#include <cstdint>
#include <string_view>

#include "base/yaml_text.hpp"
#include "runconf/overrides.hpp"

// Runs one input through three steps: it is parsed as YAML, merged over a fixed base, and written
// out again. Results are dropped, so only a crash or an abort fails an input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto patch = quorvi::base::yaml_text::parse_config(text);
  if (!patch) return 0;
  // Static, so the base is parsed once and shared by later inputs; const keeps one input from
  // changing the next.
  static const nlohmann::json base = nlohmann::json::parse(
      R"({"mixed-port":7890,"proxies":[{"name":"a","type":"ss"}],"proxy-groups":[{"name":"G","proxies":["a"]}],)"
      R"("rules":["MATCH,G"],"dns":{"enable":true,"nameserver":["1.1.1.1"]}})");
  const auto merged = quorvi::runconf::overrides::merge_yaml_override(base, *patch);
  (void)quorvi::base::yaml_text::write(merged);
  return 0;
}
