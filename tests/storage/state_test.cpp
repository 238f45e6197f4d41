/*
 * Checks the state a freshly made AppState holds and the conversion of RunningMode to text and
 * back, without starting any program.
 */
#include <gtest/gtest.h>

#include "app/state.hpp"

TEST(AppState, StartsEmptyAndNotRunning) {
  quorvi::AppState app;
  // The runtime part is read under its mutex, which stays locked until the test ends.
  std::lock_guard lock(app.runtime_mutex);
  const auto& rt = app.runtime;
  EXPECT_EQ(rt.core_manager.mode, quorvi::RunningMode::notRunning);
  EXPECT_FALSE(rt.core_manager.endpoint);
  EXPECT_FALSE(rt.core_manager.child);
  EXPECT_FALSE(rt.core_manager.active_config_path);
  EXPECT_EQ(static_cast<int>(quorvi::RunningMode::service), 0);
  EXPECT_EQ(static_cast<int>(quorvi::RunningMode::sidecar), 1);
  EXPECT_EQ(static_cast<int>(quorvi::RunningMode::notRunning), 2);
}

TEST(AppState, RunningModeTexts) {
  using quorvi::RunningMode;
  for (auto mode : {RunningMode::service, RunningMode::sidecar, RunningMode::notRunning}) {
    EXPECT_EQ(quorvi::running_mode_from_text(quorvi::running_mode_text(mode)), mode);
  }
  EXPECT_EQ(quorvi::running_mode_text(RunningMode::notRunning), "notRunning");
  // Matching is case-sensitive, and a text that matches no mode falls back to notRunning.
  EXPECT_EQ(quorvi::running_mode_from_text("Sidecar"), RunningMode::notRunning);
}
