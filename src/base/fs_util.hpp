#pragma once
// Small file-system helpers every module shares: atomic writes and copies (temp file
// in the target's folder, fsync, rename; the temp file is removed on failure), private
// folders, whole-file reads, and the lossy text form of a path.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace quorvi::base::fs_util {

// An owned file descriptor, closed when dropped or reset.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  // Closes now and reports close()'s own result (a deferred write error shows there).
  int close_checked();

 private:
  int fd_;
};

// The operating system's text for an errno value ("No such file or directory").
std::string os_error_text(int err);

// Writes `bytes` as the whole content of `path`: a temp file beside it (created with
// `mode`, exactly, whatever the umask), fsync, rename over `path`, fsync of the folder.
// On failure the temp file is removed and `path` is untouched.
VoidResult write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// The same, but an existing entry at `path` is never replaced: false, with nothing
// written, when there is one (the check and the rename are one step).
Result<bool> write_new_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// write_file_atomic for content that is made piece by piece: create(), write() each
// piece, commit(). Dropped without a commit (or after a failure), the temp file is
// removed and `path` is untouched.
class AtomicFile {
 public:
  static Result<AtomicFile> create(const std::filesystem::path& path, mode_t mode);
  AtomicFile(AtomicFile&& other) noexcept
      : path_(std::move(other.path_)), temp_(std::exchange(other.temp_, {})), fd_(std::move(other.fd_)) {}
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();
  VoidResult write(std::string_view bytes);
  // fsync, rename over the path, fsync of the folder.
  VoidResult commit();

 private:
  AtomicFile(std::filesystem::path path, std::filesystem::path temp, UniqueFd fd)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  std::filesystem::path temp_;  // empty once renamed or removed
  UniqueFd fd_;
};

// Copies the regular file `from` to `to` the same way (streamed, never partial).
VoidResult copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode);

// The whole content of a file.
Result<std::string> read_file(const std::filesystem::path& path);

// The content of a file from start to end, piece by piece, without holding it whole:
// `on_size` first gets the size the file has when opened, then `on_piece` gets each
// piece (never empty) in order. The errors are read_file's.
VoidResult read_file_pieces(const std::filesystem::path& path, const std::function<void(std::size_t)>& on_size,
                            const std::function<void(std::string_view)>& on_piece);

// Creates `dir` and its missing parents (each with mode 0700 as far as the umask
// allows) and gives `dir` itself exactly the mode 0700, narrowing a wider one.
// Fails when something other than a folder is in the way.
VoidResult ensure_private_dir(const std::filesystem::path& dir);

// rename() that never replaces an existing entry: 0, or the errno of the failure.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// A unique name for a temp file beside `path` (".NAME.tmp-PID-RANDOM").
std::filesystem::path temp_path_beside(const std::filesystem::path& path);

// The canonical form of `path` (links resolved) when it lies inside the canonical
// `dir`, else none (also when either cannot be resolved): the one containment test for
// files named by outside content, such as a profile's provider paths.
std::optional<std::filesystem::path> canonical_within(const std::filesystem::path& path,
                                                      const std::filesystem::path& dir);

// The text of a path, with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string path_string(const std::filesystem::path& path);

}  // namespace quorvi::base::fs_util
