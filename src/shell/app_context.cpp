/*
 * Assembles the shell's start-up data and decides from it which commands a page may call. A
 * command passes by exact name or by plugin prefix, and anything else is refused.
 */
#include "shell/app_context.hpp"

#include "shell/injected_api.hpp"
#include "storage/storage.hpp"

namespace quorvi::shell {

AppContext build_app_context() {
  AppContext context;
  context.version = QUORVI_VERSION;
  context.identifier = std::string(storage::kAppIdentifier);
  context.security_policy = std::string(kSecurityPolicy);
  context.allowed_commands = {"brask_compat_call", std::string(kReadyCommand), std::string(kStartDraggingCommand)};
#if QUORVI_TEST_HOOKS
  context.allowed_commands.emplace_back(kTestEchoCommand);
  context.allowed_commands.emplace_back(kTestEchoLaterCommand);
#endif
  context.allowed_prefixes = {"plugin:mihomo|"};
  context.deep_link_schemes = {"clash", "quorvi"};
  return context;
}

bool command_allowed(const AppContext& context, std::string_view command) {
  for (const auto& name : context.allowed_commands) {
    if (command == name) return true;
  }
  for (const auto& prefix : context.allowed_prefixes) {
    // Must be longer than the prefix: a bare `plugin:mihomo|` names no command and is refused,
    // while `plugin:mihomo|x` passes.
    if (command.size() > prefix.size() && command.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace quorvi::shell
