// The sender's checks of its arguments; the transfer itself runs between two drivers
// (lan_commands_test).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "backup/lan_transfer.hpp"
#include "base/base64.hpp"
#include "recording_app.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(LanSend, ArgumentsAreCheckedBeforeAnArchiveIsMade) {
  namespace lan = backup::lan_transfer;
  recording::RecordingApp app;
  const std::string key = base::base64::encode(std::string(32, 'k'));
  auto device = [&](json address, json port, json public_key) {
    return json{{"address", address}, {"port", port}, {"publicKey", public_key}, {"sessionId", std::string(32, 'a')}};
  };
  // Each text shows which check stopped the call: no arguments, an address that is a number, port
  // 0, a key of 31 bytes instead of 32, a code of five digits, and a code whose sixth character is
  // a blank.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array(), "缺少接收设备"},
      {json::array({device(5, 4000, key), "FULL_BACKUP", "123456"}), "接收设备地址无效"},
      {json::array({device("127.0.0.1", 0, key), "FULL_BACKUP", "123456"}), "接收设备端口无效"},
      {json::array({device("127.0.0.1", 4000, base::base64::encode(std::string(31, 'k'))), "FULL_BACKUP", "123456"}),
       "接收设备会话已失效，请重新搜索"},
      {json::array({device("127.0.0.1", 4000, key), "FULL_BACKUP", "12345"}), "请输入 6 位配对码"},
      {json::array({device("127.0.0.1", 4000, key), nullptr, "12345 "}), "请输入 6 位配对码"},
  };
  const fs::path backups = app_data_dir() / "backups";
  for (const auto& [args, expected] : cases) {
    auto r = lan::send_backup(app, args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), expected) << args.dump();
    // A missing folder and an empty one both count as no archive made.
    EXPECT_FALSE(fs::exists(backups) && !fs::is_empty(backups));
  }
  // An address that is no socket address fails after the archive was made; it is gone.
  auto r = lan::send_backup(app, json::array({device("::1", 4000, key), "CONFIG_ONLY", "123456"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "接收设备地址无效");
  // The folder's existence shows that the call got as far as the archive; its emptiness shows the
  // clean-up.
  ASSERT_TRUE(fs::exists(backups));
  EXPECT_TRUE(fs::is_empty(backups));
}

}  // namespace
}  // namespace quorvi::test
