/*
 * Puts new content in place by filling a temp file in the target's folder and renaming it over the
 * target, so a reader sees the old content or the new, not a mixture. Writers and copies share one
 * path: open_temp, then the bytes, then commit_temp, which syncs, closes, renames and syncs the
 * folder. A step that fails removes the temp file and turns errno into a text through fault, so
 * errno has to be taken before a cleanup call can change it.
 */
#include "base/fs_util.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "base/json_text.hpp"
#include "base/text_format.hpp"

namespace quorvi::base::fs_util {
namespace fs = std::filesystem;

// Setting -1 makes a second reset, or the destructor after one, do nothing; closing the same
// number twice could hit a descriptor opened in between.
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Forgets the number even when close fails, since Linux has released the descriptor by then and a
// second close could hit another file.
int UniqueFd::close_checked() {
  const int r = ::close(fd_);
  fd_ = -1;
  return r;
}

namespace {

std::string fault(std::string_view what, const fs::path& path, int err) {
  return format_text("{} {}: {}", what, path_string(path), os_error_text(err));
}

// write may take fewer bytes than offered, so the loop moves on by what was taken: 10 bytes of
// which 4 go first leave 6 to write from data + 4. On false, errno holds the cause and some bytes
// may already be written.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A rename survives a crash only once the folder itself is synced. The result is ignored because
// the rename has already happened. A bare file name has an empty parent path, which stands for the
// current folder.
void fsync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// Opens a fresh temp file beside `target`; on success `temp` holds its path.
Result<int> open_temp(const fs::path& target, mode_t mode, fs::path& temp) {
  // O_EXCL refuses a name that exists, so a clash gives EEXIST and another random name is tried;
  // any other error ends the loop at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = temp_path_beside(target);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd >= 0) {
      // The umask may have narrowed the mode; give the file exactly what was asked.
      ::fchmod(fd, mode & 07777);
      return fd;
    }
    if (errno != EEXIST) return fail(fault("cannot create", temp, errno));
  }
  return fail(fault("cannot create", temp, EEXIST));
}

// Closes and removes a temp file whose writing failed with `err` (taken before the
// close, which may change errno); answers the failure's text for `target`.
std::string abandon_temp(UniqueFd& fd, const fs::path& temp, const fs::path& target, int err) {
  fd.reset();
  ::unlink(temp.c_str());
  return fault("cannot write", target, err);
}

// fsync, close, rename onto `target`; removes the temp file on any failure. Without
// `replace`, an existing `target` is kept and the answer is false.
Result<bool> commit_temp(UniqueFd& fd, const fs::path& temp, const fs::path& target, bool replace = true) {
  // The data must be on disk before the rename, or a crash could leave the target's name on an
  // empty or partial file.
  if (::fsync(fd.get()) != 0) return fail(abandon_temp(fd, temp, target, errno));
  if (fd.close_checked() != 0) {
    // Saved before unlink can change it. The descriptor is spent even after a failed close, so
    // only the temp file is left to remove.
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(fault("cannot write", target, err));
  }
  const int err = replace ? (::rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno) : rename_no_replace(temp, target);
  if (err != 0) {
    ::unlink(temp.c_str());
    // Without replace, a name already taken is an ordinary answer and not an error.
    if (!replace && err == EEXIST) return false;
    return fail(fault(replace ? "cannot replace" : "cannot create", target, err));
  }
  fsync_dir(target.parent_path());
  return true;
}

}  // namespace

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text (which may or may not be in buf).
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return format_text("{} (os error {})", text, err);
}

std::optional<fs::path> canonical_within(const fs::path& path, const fs::path& dir) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  const fs::path base = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  // Compares whole path components, not text: with the base /a/b, the path /a/bc/x differs at bc
  // and gives none, while /a/b/x uses up the base and passes. The base itself passes too.
  auto [b, r] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
  if (b != base.end()) return std::nullopt;
  return real;
}

std::string path_string(const fs::path& path) { return base::json_text::lossy_utf8(path.native()); }

fs::path temp_path_beside(const fs::path& path) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp-%d-%016llx", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(rng()));
  const std::string name = "." + path.filename().native() + suffix;
  // Stays in the target's folder because rename cannot move a file to another file system.
  return path.parent_path() / name;
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: check first, then rename.
  struct stat st {};
  // lstat does not follow links, so a dangling link at the target also counts as an existing
  // entry.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

namespace {

Result<bool> write_temp_then_commit(const fs::path& path, std::string_view bytes, mode_t mode, bool replace) {
  fs::path temp;
  auto opened = open_temp(path, mode, temp);
  if (!opened) return fail(opened.error());
  UniqueFd fd(*opened);
  if (!write_all(fd.get(), bytes.data(), bytes.size())) return fail(abandon_temp(fd, temp, path, errno));
  return commit_temp(fd, temp, path, replace);
}

}  // namespace

Result<AtomicFile> AtomicFile::create(const fs::path& path, mode_t mode) {
  fs::path temp;
  auto opened = open_temp(path, mode, temp);
  if (!opened) return fail(std::move(opened.error()));
  // From here the object owns the temp file; a non-empty temp_ tells the destructor to remove it.
  return AtomicFile(path, std::move(temp), UniqueFd(*opened));
}

AtomicFile::~AtomicFile() {
  if (temp_.empty()) return;
  fd_.reset();
  ::unlink(temp_.c_str());
}

VoidResult AtomicFile::write(std::string_view bytes) {
  if (temp_.empty()) return fail(fault("cannot write", path_, EBADF));
  if (!write_all(fd_.get(), bytes.data(), bytes.size())) {
    // Emptying temp_ marks the object as finished: later calls of write and commit fail with
    // EBADF, and the destructor has nothing left to remove.
    return fail(abandon_temp(fd_, std::exchange(temp_, {}), path_, errno));
  }
  return {};
}

VoidResult AtomicFile::commit() {
  if (temp_.empty()) return fail(fault("cannot write", path_, EBADF));
  // The temp file is gone after this either way: renamed, or removed on failure.
  auto committed = commit_temp(fd_, std::exchange(temp_, {}), path_);
  if (!committed) return fail(std::move(committed.error()));
  return {};
}

VoidResult write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto r = write_temp_then_commit(path, bytes, mode, true);
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<bool> write_new_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  return write_temp_then_commit(path, bytes, mode, false);
}

VoidResult copy_file_atomic(const fs::path& from, const fs::path& to, mode_t mode) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(fault("cannot open", from, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(fault("cannot read", from, errno));
  if (!S_ISREG(st.st_mode)) return fail(fault("cannot copy", from, EINVAL));

  fs::path temp;
  auto opened = open_temp(to, mode, temp);
  if (!opened) return fail(opened.error());
  UniqueFd out(*opened);
  // Callers build the text before this runs, so fault has read errno before the close and unlink
  // here can change it.
  auto abandon = [&](std::string text) {
    out.reset();
    ::unlink(temp.c_str());
    return fail(std::move(text));
  };
  bool use_sendfile = true;
  char buf[1 << 16];
  for (;;) {
    if (use_sendfile) {
      const ssize_t n = ::sendfile(out.get(), in.get(), nullptr, 1 << 30);
      // One call copies at most 1 GiB, so a positive count only means that more may follow; 0 is
      // the end of the file.
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EINVAL && errno != ENOSYS) return abandon(fault("cannot copy", from, errno));
      // sendfile does not work for this pair of files. With a null offset it moves the position of
      // the input itself, so read goes on right after the last byte sent.
      use_sendfile = false;
    }
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(fault("cannot read", from, errno));
    }
    if (!write_all(out.get(), buf, static_cast<std::size_t>(n))) return abandon(fault("cannot write", to, errno));
  }
  auto committed = commit_temp(out, temp, to);
  if (!committed) return fail(std::move(committed.error()));
  return {};
}

VoidResult read_file_pieces(const fs::path& path, const std::function<void(std::size_t)>& on_size,
                            const std::function<void(std::string_view)>& on_piece) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(fault("cannot open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(fault("cannot read", path, errno));
  if (S_ISDIR(st.st_mode)) return fail(fault("cannot read", path, EISDIR));
  // Only a hint: files in /proc report 0 yet have content, and a file may grow while it is read.
  on_size(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fault("cannot read", path, errno));
    }
    // The view points into buf, which the next read overwrites, so on_piece must use or copy the
    // bytes before it returns.
    on_piece(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  std::string out;
  auto done = read_file_pieces(
      path, [&out](std::size_t size) { out.reserve(size); }, [&out](std::string_view piece) { out += piece; });
  if (!done) return fail(std::move(done.error()));
  return out;
}

VoidResult ensure_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(fault("cannot create folder", dir, errno));
    // Create the missing parents first (from the top down).
    const fs::path parent = dir.parent_path();
    // The parent is empty for a bare name and equals dir for the root; neither case has parents to
    // create.
    if (!parent.empty() && parent != dir) {
      struct stat pst {};
      if (::stat(parent.c_str(), &pst) != 0) {
        if (errno != ENOENT) return fail(fault("cannot create folder", parent, errno));
        // Parents get 0700 too (masked by the umask); an XDG base folder made for us
        // should not be readable by others either.
        fs::path cur;
        for (const auto& part : parent) {
          cur /= part;
          // For the parent /a/b the steps are /, /a and /a/b. EEXIST covers those already there
          // and a folder made by another process in the meantime.
          if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail(fault("cannot create folder", cur, errno));
          }
        }
      } else if (!S_ISDIR(pst.st_mode)) {
        return fail(fault("cannot create folder", dir, ENOTDIR));
      }
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(fault("cannot create folder", dir, errno));
    if (::stat(dir.c_str(), &st) != 0) return fail(fault("cannot create folder", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(fault("cannot create folder", dir, ENOTDIR));
  // The mask takes in the setuid, setgid and sticky bits, so 02700 is also changed to 0700.
  if ((st.st_mode & 07777) != 0700) {
    // A folder of another user cannot be changed; it is used as it is.
    ::chmod(dir.c_str(), 0700);
  }
  return {};
}

}  // namespace quorvi::base::fs_util
