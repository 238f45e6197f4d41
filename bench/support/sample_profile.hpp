/*
 * Generates YAML text without randomness or a clock, so every call returns the same bytes and runs
 * can be compared. The scanner pulls libyaml events one at a time until the stream ends or a parse
 * fails, and builds nothing from them. The two functions share no state; a scan reads the caller's
 * string in place, so it must stay alive and unchanged until the scan returns.
 */
#pragma once
// The large profile the benchmarks share, and libyaml's bare event scan (the floor of
// every YAML benchmark).
#include <yaml.h>

#include <string>
#include <vector>

namespace quorvi::bench {

// About 5 MB: 10,000 proxies with flag names, three groups listing all of them, 40,000 rules.
inline std::string make_profile() {
  static const char* const kFlags[] = {"🇭🇰 HK", "🇯🇵 JP", "🇺🇸 US", "🇸🇬 SG", "🇹🇼 TW", "🇬🇧 UK", "🇩🇪 DE", "🇰🇷 KR"};
  std::string t;
  t.reserve(6 << 20);
  t += "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n";
  t += "dns:\n  enable: true\n  nameserver:\n    - 223.5.5.5\n    - 119.29.29.29\n";
  std::vector<std::string> names;
  // i % 8 picks the flag and the number makes each name unique: i = 9 gives "🇯🇵 JP 10009". The
  // list is kept because the groups below must repeat these names exactly.
  for (int i = 0; i < 10000; ++i) names.push_back(std::string(kFlags[i % 8]) + " " + std::to_string(10000 + i));
  t += "proxies:\n";
  for (int i = 0; i < 10000; ++i) {
    t += "  - name: " + names[i] + "\n";
    t += "    type: vmess\n    server: node" + std::to_string(i) + ".example.com\n";
    t += "    port: " + std::to_string(10000 + i % 50000) + "\n";
    // Starting at 100000000000 keeps the last part at twelve digits.
    t += "    uuid: 2b7c9e1a-5d4f-4c3b-9a8e-" + std::to_string(100000000000 + i) + "\n";
    t += "    alterId: 0\n    udp: true\n    tls: true\n";
    t += "    network: ws\n    ws-opts:\n      path: /ray" + std::to_string(i) + "\n";
    t += "      headers:\n        Host: cdn" + std::to_string(i) + ".example.com\n";
  }
  t += "proxy-groups:\n";
  for (const char* g : {"PROXY", "Auto", "Fallback"}) {
    t += std::string("  - name: ") + g + "\n    type: " + (g[0] == 'P' ? "select" : "url-test") + "\n";
    t += "    url: http://www.gstatic.com/generate_204\n    interval: 300\n    proxies:\n";
    for (const auto& n : names) t += "      - " + n + "\n";
  }
  t += "rules:\n";
  for (int i = 0; i < 40000; ++i) {
    t += "  - DOMAIN-SUFFIX,site" + std::to_string(i) + ".example.org," + (i % 3 ? "PROXY" : "DIRECT") + "\n";
  }
  t += "  - MATCH,PROXY\n";
  return t;
}

inline bool bare_scan(const std::string& text) {
  yaml_parser_t p;
  yaml_event_t ev;
  yaml_parser_initialize(&p);
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  bool ok = true;
  for (;;) {
    if (!yaml_parser_parse(&p, &ev)) {
      ok = false;
      break;
    }
    // Read before the delete, which clears the event.
    const bool end = ev.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&ev);
    if (end) break;
  }
  yaml_parser_delete(&p);
  return ok;
}

}  // namespace quorvi::bench
