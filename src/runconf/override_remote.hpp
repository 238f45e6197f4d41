#pragma once
// Remote override contents: the download of a remote override's address, with the
// scheme rule checked again on every redirect target.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvi::runconf::override_remote {

// GET of an https:// address (plain http:// only to loopback hosts, redirects
// included), 30 s in all, at most 16 MiB. Refusals: "远程覆写缺少 URL",
// "远程覆写 URL 必须以 http:// 或 https:// 开头", "远程覆写 URL 必须使用 https://，
// http:// 仅允许本机地址", "获取远程覆写失败: HTTP <status> <trimmed body>",
// "远程覆写内容为空", "远程覆写内容超过 16 MiB", or the client's error text.
Result<std::string> fetch_override_remote_content(std::string_view url);

}  // namespace quorvi::runconf::override_remote
