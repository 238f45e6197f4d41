#pragma once
// The application context: the data the shell is built from (identity, the main
// window, the pages' security policy, the commands the pages may invoke, the deep-link
// schemes). It holds no logic; `build_app_context` assembles it once at start-up.
#include <string>
#include <string_view>
#include <vector>

namespace quorvi::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Quorvi";
  std::string start_page = "index.html";
  int width = 1180;
  int height = 780;
  int min_width = 980;
  int min_height = 640;
  bool decorations = false;
  bool transparent = true;
  bool file_drop = true;
};

struct AppContext {
  std::string product_name = "Quorvi";
  std::string version;
  std::string identifier;
  std::string description = "Quorvi Desktop";
  WindowConfig main_window;
  std::string security_policy;  // every page's base policy; each HTML page adds its script hashes
  // Commands the pages may invoke, exactly; `allowed_prefixes` for whole plugins.
  std::vector<std::string> allowed_commands;
  std::vector<std::string> allowed_prefixes;
  std::vector<std::string> deep_link_schemes;  // registered in this order
};

inline constexpr std::string_view kSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
    "blob: file: asset: http://asset.localhost https:; font-src 'self' data:; media-src 'self' data: blob:; "
    "connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost https: http://127.0.0.1:* "
    "http://localhost:*; worker-src 'self' blob:; object-src 'none'; frame-src 'none'; base-uri 'self'; "
    "form-action 'none'";

// The command a test build adds to show that replies keep their key order.
inline constexpr std::string_view kTestEchoCommand = "quorvi_test_echo";
// The same, answered from another thread, as a call that waited answers.
inline constexpr std::string_view kTestEchoLaterCommand = "quorvi_test_echo_later";

AppContext build_app_context();

// Whether the pages may invoke `command` under `context`.
bool command_allowed(const AppContext& context, std::string_view command);

}  // namespace quorvi::shell
