// Share-link text operations and the share-link parser.
#include <gtest/gtest.h>

#include "converter/links.hpp"
#include "converter/text.hpp"
#include "converter_test_util.hpp"

using namespace quorvi::converter;
using quorvi::converter::test::b64;
using quorvi::converter::test::J;
using quorvi::converter::test::record_text;
using quorvi::converter::test::vmess_link;

// Decoding is strict because its failure is how other text is told from Base64; a loose decoder
// would turn ordinary words into rubbish.
TEST(ConverterText, Base64TextIsStrict) {
  struct Case {
    std::string in;
    const char* out;  // nullptr: no result
  };
  // White space is removed first, the U+3000 kind included, and missing padding is filled in. What
  // remains must be exact. In "QR==" the R is 17, binary 010001, and its last four bits belong to
  // no byte, so they have to be zero; they are 0001 and the text is refused. "QUI=" ends in 8,
  // binary 001000, whose two spare bits are zero, and gives "AB". The decoded bytes must also be
  // valid UTF-8.
  const Case cases[] = {
      {"aGVsbG8gd29ybGQ=", "hello world"},
      {"  aGVs\nbG8g\r\n d29y\tbGQ  ", "hello world"},  // broken over lines, spaces
      {"aGVsbG8gd29ybGQ", "hello world"},               // padding added
      {"aGVsbG8\xE3\x80\x80gd29ybGQ", "hello world"},   // U+3000 inside
      {"PD8-", "<?>"},                                  // URL-safe "-" for "+"
      {"Pz8_", "???"},                                  // URL-safe "_" for "/"
      {" \n\t ", nullptr},
      {"", nullptr},
      {"QUJDR", nullptr},  // five symbols
      {"QQ===", nullptr},  // too much padding
      {"QR==", nullptr},   // unused bits not zero
      {"QUI=", "AB"},
      {"QUJ=", nullptr},  // unused bits not zero
      {"/w==", nullptr},  // 0xFF is not UTF-8
      {"QU=I", nullptr},  // padding inside
      {"QU*I", nullptr},
      {"5L2g5aW9", "你好"},
  };
  for (const auto& c : cases) {
    const auto got = decode_base64_text(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      // ASSERT guards the dereference on the next line.
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
  // Lengths of one, two and three bytes give two, one and no padding characters. The last text
  // checks that a line break inside the decoded text survives.
  for (const std::string s : {"a", "ab", "abc", "你好, world\n"}) EXPECT_EQ(decode_base64_text(b64(s)), s);
}

TEST(ConverterText, UrlTextDecoding) {
  // Broken or cut-off escapes stay as written instead of failing the text. "+" is not turned into
  // a space, which matters for names and passwords that contain one; a real plus may also come as
  // "%2B".
  const std::pair<const char*, const char*> cases[] = {
      {"%", "%"},
      {"%zz", "%zz"},
      {"a%2", "a%2"},
      {"%2B", "+"},
      {"a+b", "a+b"},
      {"%c3%A9", "é"},
      {"%E4%BD%A0%E5%A5%BD%20a", "你好 a"},
      {"%FF%41", "%FF%41"},  // escapes that are not UTF-8 leave the whole text undecoded
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_url_text(in), out) << in;
}

TEST(ConverterText, SplitUriAndQueryMap) {
  // The name is cut off at "#" before the query is looked for, so a "?" after it does not start a
  // query.
  auto s = converter_split_uri("x://main#na%20me?b=c", "x://");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->main, "main");
  EXPECT_EQ(s->name, "na me?b=c");  // "#" before "?": all of it is the name
  EXPECT_TRUE(s->query.empty());
  // Another prefix gives no result, which lets a caller try schemes one after the other.
  EXPECT_FALSE(converter_split_uri("y://main", "x://"));

  // The last "a" wins, a pair with an empty key is dropped, and a key without "=" gets an empty
  // value. Decoding comes after splitting: "%26%3D" becomes the value "&=" and does not break the
  // pair apart.
  s = converter_split_uri("x://m?a=1&a=2&=x&flag&k=%26%3D&%3D=v#", "x://");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->main, "m");
  EXPECT_EQ(s->name, "");
  const QueryMap want{{"a", "2"}, {"flag", ""}, {"k", "&="}, {"=", "v"}};
  EXPECT_EQ(s->query, want);
}

TEST(ConverterText, SplitUserHostPort) {
  struct Case {
    const char* in;
    const char* user;  // nullptr: no result
    const char* host;
    int port;
  };
  // The split is at the last "@", so "a@b@h:1" has the user "a@b". The user is decoded, the host
  // trimmed and freed of its brackets, and empty brackets are refused. One "/" after the port is
  // tolerated, two are not. The port may carry a "+" but no space or minus, and runs from 0 to
  // 65535: port 0 is accepted here and turned down later by the import and the conversion.
  const Case cases[] = {
      {"a@b@h:1", "a@b", "h", 1},       {"u%40x@[2001:db8::1]:443", "u@x", "2001:db8::1", 443},
      {"u@h:+80", "u", "h", 80},        {"u@h:0", "u", "h", 0},
      {"u@ h :65535", "u", "h", 65535}, {"u@host:", nullptr, nullptr, 0},
      {"u@h:1/", "u", "h", 1},          {"u@h:1//", nullptr, nullptr, 0},
      {"u@h:/", nullptr, nullptr, 0},   {"u@h:65536", nullptr, nullptr, 0},
      {"u@h:+", nullptr, nullptr, 0},   {"u@h:-1", nullptr, nullptr, 0},
      {"u@h: 1", nullptr, nullptr, 0},  {"h:1", nullptr, nullptr, 0},
      {"u@[]:1", nullptr, nullptr, 0},  {"u@host", nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto r = converter_split_user_host_port(c.in);
    // A null user marks an input that must give no result, so the remaining fields of that row are
    // not looked at.
    if (c.user == nullptr) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->user, c.user) << c.in;
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
  }
}

TEST(ConverterText, NodeReadersAndQueries) {
  // A value that is not text is passed over in favour of `servername`, but a blank text counts as
  // present and ends the search without a result.
  EXPECT_EQ(converter_sni(J(R"({"sni":5,"servername":"s.example"})")), "s.example");
  EXPECT_FALSE(converter_sni(J(R"({"sni":"  ","servername":"s.example"})")));
  // A port may be given as text, with a plus sign. Negative numbers, fractions, booleans, empty
  // text and a missing key give nothing.
  EXPECT_EQ(proxy_u64(J(R"({"p":"+443"})"), "p"), 443u);
  for (const char* bad : {R"({"p":-1})", R"({"p":1.5})", R"({"p":""})", R"({"p":true})", R"({})"}) {
    EXPECT_FALSE(proxy_u64(J(bad), "p")) << bad;
  }
  // The lower-case header is a fallback for a missing "Host". A "Host" that is present but blank
  // blocks it.
  EXPECT_EQ(converter_ws_host(J(R"({"ws-opts":{"headers":{"host":"lower"}}})")), "lower");
  EXPECT_FALSE(converter_ws_host(J(R"({"ws-opts":{"headers":{"Host":" ","host":"lower"}}})")));

  const auto ws = J(R"({"network":"ws","servername":"s.example","skip-cert-verify":true,
                        "ws-opts":{"path":"/ws","headers":{"Host":"h.example"}}})");
  // The parts come in a fixed order, with `servername` written as `sni` and `skip-cert-verify` as
  // `allowInsecure=1`.
  EXPECT_EQ(converter_uri_query(ws), "sni=s.example&allowInsecure=1&type=ws&path=%2Fws&host=h.example");
  // A false `skip-cert-verify` is left out rather than written as 0, and the WebSocket path is
  // ignored for another network type.
  EXPECT_EQ(converter_uri_query(J(R"({"network":"grpc","skip-cert-verify":false,"ws-opts":{"path":"/x"}})")),
            "type=grpc");
  // A pair with a blank value is dropped whole. Spaces become "%20", not "+", in keep with the
  // decoder, which leaves "+" alone.
  EXPECT_EQ(converter_join_query({{"a", "  "}, {"b c", "x y+"}, {"d", "é"}}), "b%20c=x%20y%2B&d=%C3%A9");
  EXPECT_EQ(converter_join_query({}), "");
}

TEST(ConverterLinks, SchemesAndFields) {
  const std::string ss_user = b64("aes-128-gcm:pass");
  // Records are compared as compact JSON with sorted keys, so one expected text serves all the
  // spellings of this link.
  const std::string ss_rec =
      R"({"cipher":"aes-128-gcm","name":"HK","password":"pass","port":8388,"server":"1.2.3.4","type":"ss"})";
  struct Case {
    std::string link;
    // "none" means that the line gave no record at all, as for an unknown scheme or a bad port.
    std::string record;  // compact JSON, or "none"
  };
  // Where options conflict or are blank, the rows fix who wins. Of "obfs=http" and "obfs=tls" the
  // later one counts, and "junk" without "=" is ignored. With `allowInsecure=1&insecure=0` the
  // result is false, so `insecure` overrides. "1" and "TRUE" mean true, while "on" means false. A
  // blank `sni` still hides `peer`, as a blank `congestion_control` hides its other spelling. For
  // vless a missing `type` gives "tcp" but an empty one stays empty, and `pbk` alone is enough for
  // `reality-opts` without turning TLS on.
  const Case cases[] = {
      // ss: Base64 or plain user info, whole-Base64 form, scheme in capitals.
      {"ss://" + ss_user + "@1.2.3.4:8388#HK", ss_rec},
      {"ss://" + ss_user.substr(0, ss_user.find('=')) + "@1.2.3.4:8388#HK", ss_rec},
      {"  SS://aes-128-gcm:pass@1.2.3.4:8388#HK\r", ss_rec},
      {"ss://" + b64("aes-128-gcm:pass@1.2.3.4:8388") + "#HK", ss_rec},
      {"ss://aes-128-gcm:p:a:ss@1.2.3.4:8388",
       R"({"cipher":"aes-128-gcm","name":"1.2.3.4:8388","password":"p:a:ss","port":8388,"server":"1.2.3.4","type":"ss"})"},
      // The "/?" form link generators write: the "/" belongs to the address.
      {"ss://" + ss_user + "@1.2.3.4:8388/#HK", ss_rec},
      {"ss://" + ss_user + "@h:8388/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3De.example#Name",
       R"({"cipher":"aes-128-gcm","name":"Name","password":"pass","plugin":"obfs","plugin-opts":{"host":"e.example","mode":"http"},"port":8388,"server":"h","type":"ss"})"},
      {"trojan://pw@h:443/?sni=s.example#T",
       R"({"name":"T","password":"pw","port":443,"server":"h","sni":"s.example","type":"trojan"})"},
      {"ss://aes-128-gcm:pass@1.2.3.4:8388//?plugin=x", "none"},
      {"ss://nocolon@1.2.3.4:8388", "none"},
      {"ss://!!!notbase64", "none"},
      {"ss://a:b@h:1?plugin=obfs-local%3Bobfs%3Dhttp%3B%20obfs-host%20%3D%20e.example%3Bjunk%3Bobfs%3Dtls&uot=YES",
       R"({"cipher":"a","name":"h:1","password":"b","plugin":"obfs","plugin-opts":{"host":"e.example","mode":"tls"},"port":1,"server":"h","type":"ss","udp-over-tcp":true})"},
      {"ss://a:b@h:1?plugin=v2ray-plugin&uot=",
       R"({"cipher":"a","name":"h:1","password":"b","plugin":"v2ray-plugin","port":1,"server":"h","type":"ss","udp-over-tcp":false})"},
      {"ss://a:b@h:1?plugin=%20", R"({"cipher":"a","name":"h:1","password":"b","port":1,"server":"h","type":"ss"})"},
      // trojan: last "@" splits; flags; ws defaults; peer as sni.
      {"trojan://p@ss@[2001:db8::1]:443?type=ws&allowInsecure=1&insecure=0",
       R"({"name":"2001:db8::1:443","network":"ws","password":"p@ss","port":443,"server":"2001:db8::1","skip-cert-verify":false,"type":"trojan","ws-opts":{"headers":{"Host":""},"path":"/"}})"},
      {"trojan://pw@h:443?peer=p.example&allowInsecure=TRUE&type=grpc&serviceName=svc#T",
       R"({"grpc-opts":{"grpc-service-name":"svc"},"name":"T","network":"grpc","password":"pw","port":443,"server":"h","skip-cert-verify":true,"sni":"p.example","type":"trojan"})"},
      {"trojan://pw@h:443?sni=&peer=p.example&allowInsecure=on&type=%20",
       R"({"name":"h:443","password":"pw","port":443,"server":"h","skip-cert-verify":false,"type":"trojan"})"},
      // vless: reality with and without security.
      {"vless://id-1@v.example:443?security=reality&pbk=PK&sid=SID&sni=s&fp=chrome&flow=xtls-rprx-vision#R",
       R"({"client-fingerprint":"chrome","flow":"xtls-rprx-vision","name":"R","network":"tcp","port":443,"reality-opts":{"public-key":"PK","short-id":"SID"},"server":"v.example","servername":"s","tls":true,"type":"vless","uuid":"id-1"})"},
      {"vless://id@h:1?pbk=PK&sid=%20&type=&security=none",
       R"({"name":"h:1","network":"","port":1,"reality-opts":{"public-key":"PK"},"server":"h","type":"vless","uuid":"id"})"},
      {"vless://id@h:1?type=ws&path=%2Fp&host=x&allowInsecure=0&security=tls",
       R"({"name":"h:1","network":"ws","port":1,"server":"h","skip-cert-verify":false,"tls":true,"type":"vless","uuid":"id","ws-opts":{"headers":{"Host":"x"},"path":"/p"}})"},
      // hysteria2 under both prefixes; user info required.
      {"hy2://pw@h:443?sni=s&obfs=salamander&obfs-password=op&insecure=1#H",
       R"({"name":"H","obfs":"salamander","obfs-password":"op","password":"pw","port":443,"server":"h","skip-cert-verify":true,"sni":"s","type":"hysteria2"})"},
      {"Hysteria2://pw@h:443", R"({"name":"h:443","password":"pw","port":443,"server":"h","type":"hysteria2"})"},
      {"hysteria2://h:443", "none"},
      // tuic: congestion_control wins when present, even when blank.
      {"tuic://id:pw@h:443?congestion_control=bbr&congestion-controller=cubic&allowInsecure=1",
       R"({"congestion-controller":"bbr","name":"h:443","password":"pw","port":443,"server":"h","skip-cert-verify":true,"type":"tuic","uuid":"id"})"},
      {"tuic://id:pw@h:443?congestion_control=&congestion-controller=cubic",
       R"({"name":"h:443","password":"pw","port":443,"server":"h","type":"tuic","uuid":"id"})"},
      {"tuic://id@h:443", "none"},
      // Ports, names and other schemes.
      {"trojan://pw@h:+0#%E4%BD%A0%E5%A5%BD%20a+b",
       R"({"name":"你好 a+b","password":"pw","port":0,"server":"h","type":"trojan"})"},
      {"trojan://pw@h:1#%FF", R"({"name":"%FF","password":"pw","port":1,"server":"h","type":"trojan"})"},
      {"trojan://pw@h:65536", "none"},
      {"trojan://pw@h:", "none"},
      {"trojan://pw@h:44a", "none"},
      {"ssr://abc", "none"},
      {"socks5://u:p@h:1", "none"},
      {"just text", "none"},
      {"", "none"},
  };
  // The link is printed with a mismatch, since the table has no row names.
  for (const auto& c : cases) EXPECT_EQ(record_text(converter_proxy_from_line(c.link)), c.record) << c.link;
}

TEST(ConverterLinks, Vmess) {
  using nlohmann::json;
  struct Case {
    // The document is written as JSON and packed into a link by `vmess_link`, so the rows stay
    // readable.
    json doc;
    std::string record;
  };
  // Missing, null and blank fields are told apart. A missing `id` gives an empty `uuid`, a null
  // one stays null. A missing `host` leaves the headers empty, an empty one gives an empty "Host".
  // Without `sni` the host serves as `servername`, but an empty `sni` prevents that. Port "70000"
  // is kept, as the range is not checked here, while -1, "x" or no port give 443. Only lower-case
  // "tls" switches TLS on. `add` must be text, though it may be empty, and replaces a blank name.
  const Case cases[] = {
      {J(R"({"add":"v.example","port":"70000","id":"u","aid":"0","net":"ws","tls":"tls","sni":"","host":"h","path":"/p","ps":"V","type":"none"})"),
       R"({"alterId":"0","cipher":"auto","name":"V","network":"ws","port":70000,"server":"v.example","tls":true,"type":"vmess","uuid":"u","ws-opts":{"headers":{"Host":"h"},"path":"/p"}})"},
      {J(R"({"add":"v","port":-1,"net":"ws","host":"","ps":"  "})"),
       R"({"alterId":0,"cipher":"auto","name":"v","network":"ws","port":443,"server":"v","type":"vmess","uuid":"","ws-opts":{"headers":{"Host":""},"path":"/"}})"},
      {J(R"({"add":"v","port":"x","net":"ws","scy":"aes-128-gcm","aid":2,"id":null})"),
       R"({"alterId":2,"cipher":"aes-128-gcm","name":"v","network":"ws","port":443,"server":"v","type":"vmess","uuid":null,"ws-opts":{"headers":{},"path":"/"}})"},
      {J(R"({"add":"v","port":8443,"net":"grpc","path":"svc","tls":"tls","host":"h.example"})"),
       R"({"alterId":0,"cipher":"auto","grpc-opts":{"grpc-service-name":"svc"},"name":"v","network":"grpc","port":8443,"server":"v","servername":"h.example","tls":true,"type":"vmess","uuid":""})"},
      {J(R"({"add":"","net":5,"tls":"TLS"})"),
       R"({"alterId":0,"cipher":"auto","name":"","network":"tcp","port":443,"server":"","type":"vmess","uuid":""})"},
      {J(R"({"add":5})"), "none"},
      {J(R"(["add"])"), "none"},
  };
  // The document is streamed on failure because the link itself would be unreadable Base64.
  for (const auto& c : cases) EXPECT_EQ(record_text(converter_proxy_from_line(vmess_link(c.doc))), c.record) << c.doc;
  // The body is not split at "#": a name appended breaks the Base64.
  EXPECT_EQ(record_text(converter_proxy_from_line(vmess_link(J(R"({"add":"v"})")) + "#name")), "none");
  // The body is valid Base64 but not JSON. That must end in no record rather than in an exception
  // from the JSON parser.
  EXPECT_EQ(record_text(converter_proxy_from_line("VMESS://" + b64("{not json"))), "none");
}
