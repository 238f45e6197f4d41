#pragma once
// The start routine every program runs first (the desktop application, and the
// headless driver): move the earlier product's folders, open the database once (which
// creates the folders and brings the schema up to date) and make sure the
// installation key exists.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace quorvi::storage::startup {

// Keeps freed memory in the process (up to 128 MiB at the top of the heap, blocks up
// to 32 MiB from the heap): every working-configuration build allocates and frees a
// tree of tens of MiB, and giving it back to the system each time made every next
// build fault all of it in again (measured: twice the build time). Called first by
// `run_start_routine`.
void tune_allocator();

// Removes the temp files that atomic writes of an earlier run left behind when it was
// killed (".NAME.tmp-PID-RANDOM" under the application data folder, a few folders
// deep) whose process is gone; those of a live process (another instance at work) stay.
// Answers how many were removed. Called by `run_start_routine`.
std::size_t remove_stale_temp_files(const std::filesystem::path& data_dir);

// Returns the database path. A failure is also printed on standard error as one line
// tagged "[startup]" and kept for `start_fault`; the caller decides whether to go on.
Result<std::filesystem::path> run_start_routine();

// The failure text of this process's start routine, if it failed (the desktop
// application still runs and shows it in its window).
std::optional<std::string> start_fault();

}  // namespace quorvi::storage::startup
