#pragma once
// The start routine every program runs first (the desktop application, and the
// headless driver): move the earlier product's folders, open the database once (which
// creates the folders and brings the schema up to date) and make sure the
// installation key exists.
#include <filesystem>

#include "result.hpp"

namespace quorvi::startup {

// Returns the database path. A failure is also printed on standard error as one line
// tagged "[startup]"; the caller decides whether to go on.
Result<std::filesystem::path> run_start_routine();

}  // namespace quorvi::startup
