#pragma once
// Content recognition: what a pasted text or a downloaded body is, turned into one
// configuration text in the core's YAML format. Configurations (YAML or JSON
// mappings) pass unchanged, share-link and proxy lists go to the converter, Base64,
// fenced, quoted and wrapped forms are unpacked, and web pages, error replies and
// other cores' formats are refused with their messages. Pure text work: it may run on
// any thread.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvi::profiles::subscription_content {

inline constexpr std::string_view kEmpty = "配置内容为空";
inline constexpr std::string_view kWebPage = "订阅返回了网页或验证页面，请检查订阅链接与 User-Agent";
inline constexpr std::string_view kErrorReply = "服务器返回了错误信息而非配置，请检查订阅状态";
inline constexpr std::string_view kOtherCore = "这是其他内核的配置格式，请导出 Clash/Mihomo 配置或节点链接后导入";
inline constexpr std::string_view kUnrecognised = "配置格式未识别，请粘贴 YAML/JSON 配置、节点链接列表或 Base64 订阅";

// Texts longer than this (after white space is removed) are never tried as Base64.
inline constexpr std::size_t kMaxBase64Bytes = 25'165'824;

// Nothing when the text is an address to download (or nothing usable as content);
// otherwise the recognition of the text as content.
std::optional<Result<std::string>> inline_content(std::string_view text);
// The configuration text, or the refusal. Every caller starts at level 0.
Result<std::string> normalize_inner(std::string_view text, int level = 0);
// The same for a downloaded body the caller hands over: a configuration that passes
// unchanged is returned in the body's own buffer (trimmed in place), not copied.
Result<std::string> normalize_body(std::string body);
// Strict Base64 (standard or URL-safe alphabet, padding required or forbidden) of
// UTF-8 text, white space ignored.
std::optional<std::string> decode_subscription(std::string_view text);

}  // namespace quorvi::profiles::subscription_content
