/*
 * Builds share links from an index alone, so every run converts the same text. The index modulo
 * six picks the scheme, and the list form joins the links from index 0 upwards, one per line.
 * Hosts and credentials carry the index, so links stay distinct even when a fixed name makes all
 * their labels equal.
 */
#pragma once
// Synthetic share links of the six schemes, for the converter benchmarks.
#include <cstdio>
#include <string>

#include "base/base64.hpp"
#include "converter/text.hpp"
#include "base/json_text.hpp"

namespace quorvi::bench {

// Link number `i`, cycling through ss, vmess, trojan, vless, hy2 and tuic; every link
// is named `name` when given, otherwise by its number.
inline std::string synthetic_link(std::size_t i, const std::string& name = {}) {
  using converter::percent_encode;
  const std::string n = std::to_string(i);
  // Percent-encoded because it ends up in a URL fragment. The vmess case does not use it: its name
  // goes unescaped into the JSON document.
  const std::string label = percent_encode(name.empty() ? "节点 " + n : name);
  char uuid[40];
  // The shape is 8-4-4-4-12 hex digits, 36 characters and a terminator in 40 bytes. Index 7 gives
  // 00000007-1b2c-4d3e-8f40-00000000d889, as 7 * 7919 is 55433, or d889 in hex.
  std::snprintf(uuid, sizeof uuid, "%08zx-1b2c-4d3e-8f40-%012zx", i, i * 7919);
  switch (i % 6) {
    case 0:
      // Only the method and password are Base64 here, while vmess encodes its whole document.
      return "ss://" + quorvi::base::base64::encode("aes-256-gcm:pw" + n) + "@ss" + n + ".example.com:8388#" + label;
    case 1: {
      const nlohmann::json doc{{"v", "2"},
                               {"ps", name.empty() ? "节点 " + n : name},
                               {"add", "vm" + n + ".example.com"},
                               {"port", "443"},
                               {"id", uuid},
                               {"aid", "0"},
                               {"net", "ws"},
                               {"type", "none"},
                               {"host", "cdn.example.com"},
                               {"path", "/ws"},
                               {"tls", "tls"},
                               {"sni", "cdn.example.com"}};
      return "vmess://" + quorvi::base::base64::encode(base::json_text::dump(doc));
    }
    case 2:
      return "trojan://pw" + n + "@tr" + n +
             ".example.com:443?sni=tr.example.com&type=ws&path=%2Fws&host=tr.example.com#" + label;
    case 3:
      return std::string("vless://") + uuid + "@vl" + n +
             ".example.com:443?security=reality&sni=www.example.com&fp=chrome&pbk="
             "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw"
             "&sid=6ba85179e30d4fc2&flow=xtls-rprx-vision&type=tcp#" +
             label;
    case 4:
      return "hy2://pw" + n + "@hy" + n +
             ".example.com:8443?sni=hy.example.com&obfs=salamander&obfs-password=op&insecure=1#" + label;
    // Only remainder 5 gets here; as the default it also gives every path a return.
    default:
      return std::string("tuic://") + uuid + ":pw" + n + "@tu" + n +
             ".example.com:443?sni=tu.example.com&congestion_control=bbr&alpn=h3#" + label;
  }
}

// Each link ends with a newline, the last one too; a count of 0 gives an empty string.
inline std::string synthetic_list(std::size_t count, const std::string& name = {}) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += synthetic_link(i, name);
    out += '\n';
  }
  return out;
}

}  // namespace quorvi::bench
