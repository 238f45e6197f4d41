// The sing-box, Surge, Quantumult X and Shadowrocket builders.
#include <gtest/gtest.h>

#include <set>

#include "converter/links.hpp"
#include "converter/output.hpp"
#include "converter_test_util.hpp"

using namespace quorvi::converter;
using nlohmann::json;
using quorvi::converter::test::b64;
using quorvi::converter::test::J;
using quorvi::converter::test::record_text;

namespace {

// One node of each kind the line formats treat differently.
NodeList line_nodes() {
  // Order matters, since the builders write nodes and group members in this order. The last three
  // are dropped by each line format: one has no name, one spells its type "Trojan" with a capital,
  // one has port -1. P gives its port as text and is accepted. "Bad" carries control characters in
  // name, server and password, which would break a line-based file if copied as they are. A
  // builder change usually needs a node here and a matching change in the three expected texts.
  return {
      J(R"({"name":"香港 1","type":"ss","server":"s.example","port":8388})"),
      J(R"({"name":"V","type":"vmess","server":"v","port":443,"uuid":"U","tls":true,"network":"ws","servername":"sn",
            "ws-opts":{"path":"/ws","headers":{"Host":"wh"}},"udp":true})"),
      J(R"({"name":"G","type":"vmess","server":"g","port":1,"tls":true,"network":"grpc","cipher":"aes-128-gcm"})"),
      J(R"({"name":"T","type":"tuic","server":"t","port":2,"sni":"ts"})"),
      J(R"({"name":"H","type":"hysteria2","server":"h","port":3,"password":"p w","skip-cert-verify":true})"),
      J(R"({"name":"P","type":"http","server":"p","port":"8080","username":"u"})"),
      J(R"({"name":"L","type":"vless","server":"l","port":7,"uuid":"id","flow":"f","network":"ws","ws-opts":{"path":"/x"}})"),
      J(R"({"name":"K","type":"socks5","server":"k","port":5,"skip-cert-verify":"true"})"),
      J("{\"name\":\"Bad\\nName\",\"type\":\"trojan\",\"server\":\"b\\r\",\"port\":6,\"password\":\"x\\u0001\"}"),
      J(R"({"type":"ss","server":"x","port":1})"),
      J(R"({"name":"N","type":"Trojan","server":"x","port":1})"),
      J(R"({"name":"Q","type":"ss","server":"x","port":-1})"),
  };
}

}  // namespace

// Compares the whole file, so section order, defaults and spacing are all pinned. The vless node L
// is missing from both the [Proxy] lines and the groups, because a group must not name a node that
// was not written.
TEST(ConverterOutput, Surge) {
  const auto out = converter_surge_config(line_nodes());
  // On failure the builder's message is printed and the test stops, since the next check
  // dereferences the result.
  ASSERT_TRUE(out) << out.error();
  // Missing values are treated by type: ss gets encrypt-method=aes-128-gcm and an empty password,
  // vmess an empty username, while the tuic node simply goes without its credentials. "p w" is
  // quoted because of its space. Each control character becomes a space, so "Bad\nName" stays on
  // one line as "Bad Name". G's grpc network leaves no trace; only tls=true is written.
  EXPECT_EQ(
      *out,
      "[General]\n"
      "loglevel = notify\n"
      "dns-server = 223.5.5.5, 119.29.29.29, 8.8.8.8\n"
      "skip-proxy = 127.0.0.1, 192.168.0.0/16, 10.0.0.0/8, 172.16.0.0/12, localhost, *.local\n"
      "\n"
      "[Proxy]\n"
      "香港 1 = ss, s.example, 8388, encrypt-method=aes-128-gcm, password=\n"
      "V = vmess, v, 443, username=U, tls=true, sni=sn, ws=true, ws-path=/ws, ws-headers=Host:wh, udp-relay=true\n"
      "G = vmess, g, 1, username=, tls=true\n"
      "T = tuic-v5, t, 2, sni=ts\n"
      "H = hysteria2, h, 3, password=\"p w\", skip-cert-verify=true\n"
      "P = http, p, 8080, username=u\n"
      "K = socks5, k, 5\n"
      "Bad Name = trojan, b , 6, password=x \n"
      "\n"
      "[Proxy Group]\n"
      "Proxy = select, Auto, DIRECT, 香港 1, V, G, T, H, P, K, Bad Name\n"
      "Auto = url-test, 香港 1, V, G, T, H, P, K, Bad Name, url=http://www.gstatic.com/generate_204, interval=300\n"
      "\n"
      "[Rule]\n"
      "FINAL,Proxy");
  // With no node left to write, the builder returns an error and not a file with empty groups.
  EXPECT_EQ(converter_surge_config({J(R"({"name":"L","type":"vless","server":"l","port":7})")}).error(),
            "没有可转换为 Surge 的代理节点");
}

// Runs the same nodes through a format that holds neither tuic nor vless, so T and L are absent
// from the policies and from [server_local].
TEST(ConverterOutput, QuantumultX) {
  const auto out = converter_quantumult_x_config(line_nodes());
  ASSERT_TRUE(out) << out.error();
  // For vmess the uuid goes into password, and the method is chacha20-poly1305 even for G, whose
  // cipher is aes-128-gcm. obfs-host comes from the ws Host header (wh), not from servername (sn).
  // skip-cert-verify turns around into tls-verification=false. trojan gets over-tls=true although
  // the node has no tls key.
  EXPECT_EQ(*out,
            "[general]\n"
            "server_check_url=http://www.gstatic.com/generate_204\n"
            "dns_exclusion_list=*.cmpassport.com, *.jegotrip.com.cn, *.icitymobile.mobi, id6.me\n"
            "\n"
            "[dns]\n"
            "server=223.5.5.5\n"
            "server=119.29.29.29\n"
            "server=8.8.8.8\n"
            "\n"
            "[policy]\n"
            "static=Proxy, Auto, direct, 香港 1, V, G, H, P, K, Bad Name\n"
            "url-latency-benchmark=Auto, 香港 1, V, G, H, P, K, Bad Name, check-interval=300, "
            "url=http://www.gstatic.com/generate_204\n"
            "\n"
            "[server_local]\n"
            "shadowsocks=s.example:8388, method=aes-128-gcm, password=, tag=香港 1\n"
            "vmess=v:443, method=chacha20-poly1305, password=U, obfs=wss, obfs-uri=/ws, obfs-host=wh, tag=V\n"
            "vmess=g:1, method=chacha20-poly1305, password=, obfs=over-tls, tag=G\n"
            "hysteria2=h:3, password=p w, tls-verification=false, tag=H\n"
            "http=p:8080, username=u, tag=P\n"
            "socks5=k:5, tag=K\n"
            "trojan=b :6, password=x , over-tls=true, tag=Bad Name\n"
            "\n"
            "[filter_local]\n"
            "FINAL,Proxy");
  // ws without tls, and neither ws nor tls.
  const auto plain = converter_quantumult_x_config(
      {J(R"({"name":"A","type":"vmess","server":"a","port":1,"network":"ws","tls":false})"),
       J(R"({"name":"B","type":"vmess","server":"b","port":1,"network":"grpc"})")});
  ASSERT_TRUE(plain);
  // Completes the four obfs cases: ws with tls gives wss (V above), tls without ws gives over-tls
  // (G above), ws alone gives ws, and neither gives no obfs at all. The text runs on to the line
  // break, so an extra field after the tag would fail too.
  EXPECT_NE(plain->find("vmess=a:1, method=chacha20-poly1305, password=, obfs=ws, tag=A\n"), std::string::npos);
  EXPECT_NE(plain->find("vmess=b:1, method=chacha20-poly1305, password=, tag=B\n"), std::string::npos);
  // tuic is a valid node, but this format has no line for it, so a list of nothing else is an
  // error.
  EXPECT_EQ(converter_quantumult_x_config({J(R"({"name":"T","type":"tuic","server":"t","port":2})")}).error(),
            "没有可转换为 Quantumult X 的代理节点");
}

// This format stores nodes as share links, so the checks are about link encoding. It is the only
// one of the three line formats that keeps the vless node L.
TEST(ConverterOutput, Shadowrocket) {
  const auto out = converter_shadowrocket_config(line_nodes());
  ASSERT_TRUE(out) << out.error();
  // A vmess link is Base64 over compact JSON with sorted keys. The expected JSON is written out
  // and encoded here, so the fields stay readable. Port and aid are text, and scy is "auto"
  // because V has no cipher.
  const std::string vmess_v = b64(
      R"({"add":"v","aid":"0","id":"U","net":"ws","port":"443","ps":"V","scy":"auto","sni":"sn","tls":"tls","type":"none","v":"2"})");
  // G shows the other side: its own cipher goes into scy, and the missing uuid and servername
  // become empty texts, not absent keys.
  const std::string vmess_g = b64(
      R"({"add":"g","aid":"0","id":"","net":"grpc","port":"1","ps":"G","scy":"aes-128-gcm","sni":"","tls":"tls","type":"none","v":"2"})");
  EXPECT_EQ(*out,
            "[General]\n"
            "bypass-system = true\n"
            "skip-proxy = 192.168.0.0/16, 10.0.0.0/8, 172.16.0.0/12, localhost, *.local, captive.apple.com\n"
            "dns-server = 223.5.5.5, 119.29.29.29, 8.8.8.8\n"
            "\n"
            "[Proxy]\n"
            "ss://YWVzLTEyOC1nY206@s.example:8388#%E9%A6%99%E6%B8%AF%201\n"
            "vmess://" +
                vmess_v +
                "\n"
                "vmess://" +
                vmess_g +
                "\n"
                "tuic://:@t:2?sni=ts#T\n"
                "hysteria2://p%20w@h:3?insecure=1#H\n"
                "http://p:8080#P\n"
                "vless://id@l:7?security=none&flow=f&type=ws&path=%2Fx#L\n"
                "socks5://k:5#K\n"
                "trojan://x%20@b :6#Bad%20Name\n"
                "\n"
                "[Proxy Group]\n"
                "Proxy = select, Auto, DIRECT, 香港 1, V, G, T, H, P, L, K, Bad Name\n"
                "Auto = url-test, 香港 1, V, G, T, H, P, L, K, Bad Name, url=http://www.gstatic.com/generate_204, "
                "interval=300\n"
                "\n"
                "[Rule]\n"
                "FINAL,Proxy");

  // These nodes reach branches that line_nodes does not: http with tls, trojan over ws, full tuic
  // credentials and a vmess node whose alterId is unusable. The snell node E is skipped without
  // failing the rest.
  const auto links = converter_shadowrocket_config({
      J(R"({"name":"A","type":"http","server":"a","port":1,"tls":true,"username":"u@","password":"p:"})"),
      J(R"({"name":"B","type":"trojan","server":"b","port":1,"password":"pw","sni":"s","network":"ws","ws-opts":{"path":"/p"}})"),
      J(R"({"name":"C","type":"tuic","server":"c","port":1,"uuid":"id","password":"pw","congestion-controller":"bbr","skip-cert-verify":true})"),
      J(R"({"name":"D","type":"vmess","server":"d","port":1,"alterId":"x","alter-id":"3"})"),
      J(R"({"name":"E","type":"snell","server":"e","port":1})"),
  });
  ASSERT_TRUE(links);
  // Each wanted text has a line break on both sides, so it must be a whole line. In the first, "@"
  // and ":" inside the credentials become %40 and %3A; left as they are, they would read as the
  // separators of the link. The scheme is https because tls is true.
  for (const std::string want : {"\nhttps://u%40:p%3A@a:1#A\n", "\ntrojan://pw@b:1?sni=s&type=ws&path=%2Fp#B\n",
                                 "\ntuic://id:pw@c:1?congestion_control=bbr&insecure=1#C\n"}) {
    EXPECT_NE(links->find(want), std::string::npos) << want;
  }
  const auto d = converter_proxy_from_line(
      links->substr(links->find("vmess://"), links->find("\n\n[Proxy Group]") - links->find("vmess://")));
  ASSERT_TRUE(d);
  // alterId "x" is not a number, so the value comes from alter-id. Reading the link back returns
  // it as the text "3".
  EXPECT_EQ((*d)["alterId"], "3");
  EXPECT_EQ(converter_shadowrocket_config({J(R"({"name":"E","type":"snell","server":"e","port":1})")}).error(),
            "没有可转换为 Shadowrocket 的代理节点");
}

// Checks one node at a time against its exact outbound, apart from the groups and tags of the full
// document.
TEST(ConverterOutput, SingBoxOutbounds) {
  struct Case {
    const char* node;
    const char* outbound;  // compact JSON or "none"
  };
  // "none" marks a skipped node: socks5, "SS" in capitals, port -1, no name. A text port "443"
  // becomes the number 443, while a text "true" does not switch tls on. trojan, hysteria2 and tuic
  // have tls enabled regardless, even against "tls":false. A fingerprint is written only where tls
  // is on. A blank servername leaves server_name out although sni is set. Wrongly typed grpc-opts
  // give an empty service_name, but ws headers are passed on as they are, even an array.
  const Case cases[] = {
      {R"({"name":"a","type":"ss","server":"s","port":"443"})",
       R"({"method":"aes-128-gcm","password":"","server":"s","server_port":443,"tag":"a","type":"shadowsocks"})"},
      {R"({"name":"a","type":"socks5","server":"s","port":1})", "none"},
      {R"({"name":"a","type":"SS","server":"s","port":1})", "none"},
      {R"({"name":"a","type":"ss","server":"s","port":-1})", "none"},
      {R"({"type":"ss","server":"s","port":1})", "none"},
      {R"({"name":"a","type":"trojan","server":"s","port":1,"tls":false,"password":"p"})",
       R"({"password":"p","server":"s","server_port":1,"tag":"a","tls":{"enabled":true},"type":"trojan"})"},
      {R"({"name":"a","type":"vmess","server":"s","port":1,"tls":false,"alterId":"0","client-fingerprint":"chrome","network":"tcp"})",
       R"({"alter_id":0,"security":"auto","server":"s","server_port":1,"tag":"a","type":"vmess","uuid":""})"},
      {R"({"name":"a","type":"vmess","server":"s","port":1,"alterId":"x","alter-id":2,"network":"ws","cipher":"none"})",
       R"({"alter_id":2,"security":"none","server":"s","server_port":1,"tag":"a","transport":{"headers":{},"path":"/","type":"ws"},"type":"vmess","uuid":""})"},
      {R"({"name":"a","type":"vless","server":"s","port":1,"tls":true,"servername":"  ","sni":"s.example","flow":"f",
           "client-fingerprint":"chrome","skip-cert-verify":true,"network":"grpc","grpc-opts":5})",
       R"({"flow":"f","server":"s","server_port":1,"tag":"a","tls":{"enabled":true,"insecure":true,"utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"service_name":"","type":"grpc"},"type":"vless","uuid":""})"},
      {R"({"name":"a","type":"vless","server":"s","port":1,"tls":"true","network":"ws","ws-opts":{"path":"/w","headers":[1]}})",
       R"({"server":"s","server_port":1,"tag":"a","transport":{"headers":[1],"path":"/w","type":"ws"},"type":"vless","uuid":""})"},
      {R"({"name":"a","type":"hysteria2","server":"s","port":1,"sni":"h.example","password":"p"})",
       R"({"password":"p","server":"s","server_port":1,"tag":"a","tls":{"enabled":true,"server_name":"h.example"},"type":"hysteria2"})"},
      {R"({"name":"a","type":"tuic","server":"s","port":1,"uuid":"u","congestion-controller":"bbr"})",
       R"({"congestion_control":"bbr","password":"","server":"s","server_port":1,"tag":"a","tls":{"enabled":true},"type":"tuic","uuid":"u"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_text(sing_box_outbound(J(c.node))), c.outbound) << c.node;
}

// A reference to a tag that does not exist would make the document unusable, so this test collects
// each reference and looks it up. The input mixes a socks5 node that is left out with a name full
// of characters JSON must escape.
TEST(ConverterOutput, SingBoxDocumentNamesOnlyExistingTags) {
  const auto out = converter_sing_box_json({J(R"({"name":"A","type":"ss","server":"s","port":1})"),
                                            J(R"({"name":"B","type":"socks5","server":"s","port":1})"),
                                            J(R"({"name":"C","type":"trojan","server":"s","port":2})"),
                                            J(R"({"name":"Q\"\\节点\u0001","type":"vless","server":"s","port":3})")});
  ASSERT_TRUE(out) << out.error();
  const json doc = json::parse(*out);
  // json keeps its keys sorted, so writing the parsed document again and getting the same text
  // proves both the key order and the layout.
  EXPECT_EQ(*out, quorvi::base::json_text::dump_pretty(doc));  // the pretty form, keys in order
  std::set<std::string> outbound_tags;
  for (const auto& o : doc["outbounds"]) outbound_tags.insert(o["tag"].get<std::string>());
  // The same name as in the fourth node, after JSON unescaping. Unlike in the line formats the
  // control character stays, because JSON can escape it. The hex escape must end the literal, or
  // hex digits after it would join it.
  const std::string odd = "Q\"\\节点\x01";
  // Five fixed tags plus the three nodes that could be written; B is absent.
  EXPECT_EQ(outbound_tags, (std::set<std::string>{"proxy", "auto", "direct", "block", "dns-out", "A", "C", odd}));
  // Position counts: outbound 0 is the selector, which offers auto and direct before the nodes,
  // and outbound 1 the automatic group, which holds nodes only.
  EXPECT_EQ(doc["outbounds"][0]["outbounds"], json::array({"auto", "direct", "A", "C", odd}));
  EXPECT_EQ(doc["outbounds"][1]["outbounds"], json::array({"A", "C", odd}));
  // Collects references from four places: group members, the final route, the route rules and the
  // DNS detours. A new kind of reference in the document has to be added here to be covered.
  std::vector<std::string> named;
  for (const auto& o : doc["outbounds"]) {
    for (const auto& t : o.value("outbounds", json::array())) named.push_back(t.get<std::string>());
  }
  named.push_back(doc["route"]["final"].get<std::string>());
  // Reads the key directly from a const object, which requires it to exist. A rule without an
  // outbound would need a check before this line.
  for (const auto& r : doc["route"]["rules"]) named.push_back(r["outbound"].get<std::string>());
  for (const auto& s : doc["dns"]["servers"]) named.push_back(s["detour"].get<std::string>());
  for (const auto& t : named) EXPECT_TRUE(outbound_tags.contains(t)) << t;
  EXPECT_EQ(doc["dns"]["final"], doc["dns"]["servers"][0]["tag"]);
  // The inbound listens on the loopback address only, and whole-array equality rules out a second
  // one.
  EXPECT_EQ(doc["inbounds"], J(R"([{"listen":"127.0.0.1","listen_port":7890,"tag":"mixed-in","type":"mixed"}])"));

  EXPECT_EQ(converter_sing_box_json({J(R"({"name":"B","type":"http","server":"s","port":1})")}).error(),
            "没有可转换为 sing-box 的代理节点");
}
