#pragma once
// The open commands: a web address in the default browser, a profile or another file
// in its default application, the folder that holds a file, a tool shipped in the
// resource folder, and reading a local text file the user dropped on the page.
//
// Profiles that live only in the database are written out as plain files first, and
// that file is opened. Opening what the user chose is the job, so paths are not
// confined to a folder. Launches go through the application handle on the blocking
// pool (a launch can wait on D-Bus activation).
#include <string>
#include <string_view>

#include "app/compat.hpp"
#include "base/result.hpp"

namespace quorvi::open::open_commands {

inline constexpr std::string_view kUnsupported = "Unsupported open method: ";
// Local text files larger than this are refused rather than read into memory.
inline constexpr std::uintmax_t kMaxTextFileBytes = 16u * 1024 * 1024;

// The address to open for user text (trimmed): scheme and host in small letters, no
// default port, an empty path as "/"; or the refusal text ("链接格式无效",
// "仅支持打开 http/https 链接", "链接缺少主机名").
Result<std::string> normalized_web_address(std::string_view text);

const app::compat::FamilyTable& family();

}  // namespace quorvi::open::open_commands
