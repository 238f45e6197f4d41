#pragma once
// Small helpers of the converter tests.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "converter/converter.hpp"
#include "base/json_text.hpp"
#include "support/test_env.hpp"

namespace quorvi::converter::test {

inline nlohmann::json J(std::string_view text) { return nlohmann::json::parse(text); }

// A record as compact text, or "none".
inline std::string record_text(const std::optional<nlohmann::json>& record) {
  return record ? base::json_text::dump(*record) : "none";
}

// The driver's argument text for one request object.
inline std::string args_of(const nlohmann::json& value) { return nlohmann::json::array({value}).dump(); }
// Where converted subscriptions are kept.
inline std::filesystem::path records_dir() { return quorvi::test::app_data_dir() / "converter-subscriptions"; }

inline std::string b64(std::string_view bytes) { return base::base64::encode(bytes); }
inline std::string vmess_link(const nlohmann::json& doc) { return "vmess://" + b64(base::json_text::dump(doc)); }

// The eight links of the end-to-end fixture: two ss named HK, whole-Base64 ss, vmess
// ws+tls with aid "0", trojan ws, vless reality, hy2, tuic.
inline std::string fixture_links() {
  return "ss://" + b64("aes-128-gcm:pass") + "@1.2.3.4:8388#HK\n" + "ss://" +
         b64("chacha20-ietf-poly1305:pw@5.6.7.8:8389") + "\n" +
         vmess_link(J(R"({"v":"2","ps":"VM","add":"vm.example","port":"443","id":"b831381d-6324-4d53-ad4f-8cda48b30811",
                          "aid":"0","net":"ws","type":"none","host":"cdn.example","path":"/ws","tls":"tls"})")) +
         "\n" + "trojan://tpw@tr.example:443?sni=tr.example&type=ws&path=%2Ft#TR\n" +
         "vless://b831381d-6324-4d53-ad4f-8cda48b30811@vl.example:443?security=reality&sni=www.example&fp=chrome"
         "&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba8&flow=xtls-rprx-vision#VL\n" +
         "hy2://hpw@hy.example:8443?sni=hy.example&insecure=1#HY\n" +
         "tuic://b831381d-6324-4d53-ad4f-8cda48b30811:tpw@tu.example:443?sni=tu.example&congestion_control=bbr#TU\n" +
         "ss://aes-128-gcm:pass2@9.9.9.9:8388#HK";
}

}  // namespace quorvi::converter::test
