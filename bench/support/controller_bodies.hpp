#pragma once
// Controller reply bodies of a chosen size for benchmarks, and a JSON SAX handler that
// does nothing (the floor of parsing the same bytes).
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace quorvi::bench {

// The reply to GET /connections with `count` connections (about 500 bytes each); `grow`
// is added to every upload and download counter (later replies of a series).
inline std::string connections_body(int count, long long grow = 0) {
  std::string s = R"({"downloadTotal":123456789012,"uploadTotal":9876543210,"connections":[)";
  char buf[1024];
  for (int i = 0; i < count; ++i) {
    if (i) s += ',';
    std::snprintf(
        buf, sizeof buf,
        R"({"id":"%08x-1c2d-4e5f-8a9b-%012d","metadata":{"network":"tcp","type":"Tun","sourceIP":"198.18.0.1",)"
        R"("destinationIP":"104.16.%d.%d","sourceGeoIP":null,"destinationGeoIP":["US"],"sourceIPASN":"",)"
        R"("destinationIPASN":"AS13335","sourcePort":"%d","destinationPort":"443","inboundIP":"",)"
        R"("inboundPort":"","inboundName":"tun","inboundUser":"","host":"w%d.example.com","dnsMode":"fake-ip",)"
        R"("uid":1000,"process":"fx","processPath":"/bin/fx","specialProxy":"","specialRules":"",)"
        R"("remoteDestination":"","dscp":0,"sniffHost":""},"upload":%lld,"download":%lld,)"
        R"("start":"2026-12-16T10:00:00Z","chains":["HK 01","Proxy"],"rule":"Match","rulePayload":""})",
        static_cast<unsigned>(i * 2654435761u), i, i % 256, i / 256 % 256, 40000 + i % 20000, i, i * 17LL + grow,
        i * 131LL + grow);
    s += buf;
  }
  s += R"(],"memory":52428800})";
  return s;
}

struct NoOp : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace quorvi::bench
