/*
 * Passes log lines to one replaceable process-wide logger, whose level is mirrored in an atomic so
 * that enabled() can answer without taking the lock.
 */
#include "plugin/log.hpp"

#include <mutex>

namespace quorvi::plugin::log {

namespace {

struct Sink {
  Logger logger;
  Level max_level;
};

// -1: no logger. Otherwise the highest level that is written.
std::atomic<int> g_max_level{-1};
std::mutex g_mutex;
std::shared_ptr<const Sink> g_sink;  // guarded by g_mutex

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

void set_logger(Logger logger, Level max_level) {
  std::lock_guard lk(g_mutex);
  if (logger) {
    g_sink = std::make_shared<const Sink>(Sink{std::move(logger), max_level});
    g_max_level.store(static_cast<int>(max_level), std::memory_order_release);
  } else {
    g_sink.reset();
    g_max_level.store(-1, std::memory_order_release);
  }
}

bool enabled(Level level) { return static_cast<int>(level) <= g_max_level.load(std::memory_order_acquire); }

void write(Level level, std::string_view line) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lk(g_mutex);
    // The copied pointer keeps the sink alive if set_logger() replaces it meanwhile, and the
    // logger then runs outside the lock, so it may itself call write() without a deadlock.
    sink = g_sink;
  }
  // The level is compared again because the sink may have changed since a caller asked enabled().
  if (sink && level <= sink->max_level) sink->logger(level, line);
}

}  // namespace quorvi::plugin::log
