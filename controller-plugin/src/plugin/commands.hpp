#pragma once
// The commands of the plugin "mihomo", invoked by the pages as
// "plugin:mihomo|<name>" with one JSON object of camelCase arguments.
//
// Every command first finds `MihomoState` in the managed state, then reads its arguments
// in a fixed order (the first bad one fails the command with the shell's argument error,
// before any lock is taken), then does its work under the lock of `MihomoState`. A
// failure answers the text of the plugin's `Error`.
#include <map>
#include <string>
#include <string_view>

#include "app/app.hpp"

namespace quorvi::plugin {

inline constexpr std::string_view kPluginName = "mihomo";

// The command table, by bare command name ("get_version").
std::map<std::string, CommandHandler, std::less<>> plugin_commands();

// The shell's text for a command whose state is not managed.
std::string unmanaged_state_text(std::string_view command);

}  // namespace quorvi::plugin
