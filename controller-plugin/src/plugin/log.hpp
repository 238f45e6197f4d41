#pragma once
// The plugin's logging facade. Lines are dropped unless a host installs a logger; the
// check is one atomic load, and the line is only formatted when someone listens.
//
//   plugin::log::debug("connection [{}] closed", id);
//
// Secrets never reach a line: callers log URLs with the token hidden (see mihomo.cpp).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/text_format.hpp"

namespace quorvi::plugin::log {

enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

// Receives every line at or above `max_level` (Trace: everything). Called from any
// thread; must not block.
using Logger = std::function<void(Level, std::string_view line)>;

// Installs (or, with an empty logger, removes) the process-wide logger.
void set_logger(Logger logger, Level max_level = Level::Trace);
bool enabled(Level level);
void write(Level level, std::string_view line);

template <class... Args>
void log(Level level, std::string_view tmpl, const Args&... args) {
  if (!enabled(level)) return;
  if constexpr (sizeof...(Args) == 0) write(level, tmpl);
  else
    write(level, format_text(tmpl, args...));
}

template <class... Args>
void error(std::string_view tmpl, const Args&... args) {
  log(Level::Error, tmpl, args...);
}
template <class... Args>
void warn(std::string_view tmpl, const Args&... args) {
  log(Level::Warn, tmpl, args...);
}
template <class... Args>
void info(std::string_view tmpl, const Args&... args) {
  log(Level::Info, tmpl, args...);
}
template <class... Args>
void debug(std::string_view tmpl, const Args&... args) {
  log(Level::Debug, tmpl, args...);
}
template <class... Args>
void trace(std::string_view tmpl, const Args&... args) {
  log(Level::Trace, tmpl, args...);
}

}  // namespace quorvi::plugin::log
