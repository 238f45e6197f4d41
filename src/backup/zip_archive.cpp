/*
 * Writes a ZIP backup through a temp file and reads named entries back under a size limit, with
 * helpers that convert metadata values. A Writer goes through open, add for each entry, then
 * finish; a write that fails in add or finish ends in discard, which nulls archive_ so that later
 * calls are refused. finish patches the header times through the descriptor that libarchive wrote
 * to, then renames. Reader::open lists and checks the names once; read opens the file afresh to
 * scan for one entry, so a Reader keeps no handle open between calls.
 */
#include "backup/zip_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include "base/text_format.hpp"
#include <limits>

#include "base/crypto.hpp"
#include "base/fs_util.hpp"
#include "base/json_text.hpp"
#include "base/text_util.hpp"
#include "profiles/quota.hpp"

namespace quorvi::backup::zip_archive {

using nlohmann::json;
namespace fs = std::filesystem;
namespace fs_util = base::fs_util;

namespace {

// Copies the message because libarchive keeps it inside the archive object: callers take this text
// first and free the archive afterwards. A null archive or an empty message gives the fallback.
std::string archive_text(struct archive* a, std::string_view fallback) {
  const char* text = a ? archive_error_string(a) : nullptr;
  return text && *text ? std::string(text) : std::string(fallback);
}

// Each byte is widened before its shift, since a top byte of 0x80 or more shifted by 24 would not
// fit a signed int. The bytes 50 4b 05 06 give 0x06054b50.
std::uint32_t get_le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t get_le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
void put_le16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v & 0xff);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// Reads exactly n bytes or fails. Short reads advance all three values and go round again; end of
// file before n bytes is an error, and n = 0 succeeds without a read.
VoidResult pread_all(int fd, unsigned char* out, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(fs_util::os_error_text(errno));
    if (got == 0) return fail("ZIP file is truncated");
    out += got;
    n -= static_cast<std::size_t>(got);
    at += got;
  }
  return {};
}

// The counterpart of pread_all: a partial write continues where it stopped, and an interrupted
// call is repeated. Writing at an explicit offset lets set_dos_times patch headers in any order
// without seeking.
VoidResult pwrite_all(int fd, const unsigned char* in, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t put = ::pwrite(fd, in, n, at);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fail(fs_util::os_error_text(errno));
    in += put;
    n -= static_cast<std::size_t>(put);
    at += put;
  }
  return {};
}

// Compares whole components, with both slash kinds as separators: "a/../b" and "a\..\b" are
// refused, "a..b" passes. An empty name passes.
bool unsafe_entry_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '/' || name.front() == '\\') return true;
  std::size_t start = 0;
  // The bound includes name.size() so that the component after a trailing separator, which is
  // empty, is still a valid substr; the next start is then past the end and stops the loop.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// libarchive's write callback. data points at Writer::fd_, so that member has to stay at its
// address while the archive is open. It reports the full length or -1, never a partial count.
la_ssize_t write_to_fd(struct archive* a, void* data, const void* buffer, size_t length) {
  const int fd = *static_cast<int*>(data);
  const auto* bytes = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < length) {
    const ssize_t put = ::write(fd, bytes + done, length - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      // Stores the system's text in the archive, where archive_text finds it once the failing
      // libarchive call returns to the Writer.
      archive_set_error(a, errno, "%s", fs_util::os_error_text(errno).c_str());
      return -1;
    }
    done += static_cast<size_t>(put);
  }
  return static_cast<la_ssize_t>(length);
}

std::string too_large_text(std::string_view name, std::uint64_t limit) {
  return format_text("备份文件中的条目超过 {} MiB 限制: {}", limit / (1024 * 1024), name);
}

}  // namespace

// --- Writing -----------------------------------------------------------------------------

std::pair<std::uint16_t, std::uint16_t> dos_time_utc(std::int64_t unix_seconds) {
  // Month and day count from 1 in the DOS date, so the epoch is 1 << 5 | 1 = 33 rather than 0.
  constexpr std::pair<std::uint16_t, std::uint16_t> kDosEpoch{0, (0 << 9) | (1 << 5) | 1};
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return kDosEpoch;
  const int year = tm.tm_year + 1900;
  // The year has 7 bits counted from 1980, which ends at 1980 + 127 = 2107.
  if (year < 1980 || year > 2107) return kDosEpoch;
  // Seconds are stored halved, so odd ones round down. 12:34:56 becomes 12 << 11 | 34 << 5 | 28 =
  // 25692.
  const auto time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  // tm_mon counts from 0, hence the + 1. 2024-03-15 becomes 44 << 9 | 3 << 5 | 15 = 22639.
  const auto date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return {time, date};
}

// Finds the end record, walks the central directory it points to, and follows each central header
// to its local one. Local headers are patched on disk during the walk, the central directory in
// memory and written once at the end. A failure midway therefore leaves mixed times, and the
// caller has to drop the file, as finish does. The descriptor must be open for reading and
// writing.
VoidResult set_dos_times(int fd, std::uint16_t dos_time, std::uint16_t dos_date) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(fs_util::os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  constexpr std::uint64_t kEocdSize = 22;
  // Also keeps tail_size - kEocdSize below from wrapping around.
  if (size < kEocdSize) return fail("ZIP file is truncated");
  // The end record sits at the end, after a comment of at most 65535 bytes.
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, kEocdSize + 65535);
  std::string tail(tail_size, '\0');
  auto* t = reinterpret_cast<unsigned char*>(tail.data());
  if (auto r = pread_all(fd, t, tail_size, static_cast<off_t>(size - tail_size)); !r) return r;
  std::optional<std::size_t> eocd;
  // Searches backwards, so the signature nearest the end wins. The first i tested is tail_size -
  // 22, which leaves room for the whole fixed record behind each candidate; a 22-byte file tests i
  // = 0 alone.
  for (std::size_t i = tail_size - kEocdSize + 1; i-- > 0;) {
    if (get_le32(t + i) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (!eocd) return fail("ZIP end record not found");
  const std::uint16_t count = get_le16(t + *eocd + 10);
  const std::uint32_t cd_size = get_le32(t + *eocd + 12);
  const std::uint32_t cd_offset = get_le32(t + *eocd + 16);
  // The sum is made in 64 bits, as two 32-bit values could wrap and pass the check. It also bounds
  // the allocation below by the file's size.
  if (static_cast<std::uint64_t>(cd_offset) + cd_size > size) return fail("ZIP central directory out of range");
  std::string cd(cd_size, '\0');
  auto* c = reinterpret_cast<unsigned char*>(cd.data());
  if (auto r = pread_all(fd, c, cd_size, cd_offset); !r) return r;
  std::size_t at = 0;
  for (std::uint16_t i = 0; i < count; ++i) {
    // Checked on every pass, because the lengths added to at below come from the file and can
    // carry it past the end.
    if (at + 46 > cd.size() || get_le32(c + at) != 0x02014b50) return fail("ZIP central directory is damaged");
    put_le16(c + at + 12, dos_time);
    put_le16(c + at + 14, dos_date);
    const std::uint32_t local = get_le32(c + at + 42);
    unsigned char head[14];
    if (auto r = pread_all(fd, head, sizeof head, local); !r) return r;
    if (get_le32(head) != 0x04034b50) return fail("ZIP local header is damaged");
    put_le16(head + 10, dos_time);
    put_le16(head + 12, dos_date);
    // Time and date are adjacent, so one 4-byte write at offset 10 covers both and leaves the rest
    // of the local header alone.
    if (auto r = pwrite_all(fd, head + 10, 4, static_cast<off_t>(local) + 10); !r) return r;
    // A central header is 46 fixed bytes plus name, extra field and comment. With lengths 8, 24
    // and 0 the next one starts 78 bytes further on.
    at += 46 + get_le16(c + at + 28) + get_le16(c + at + 30) + get_le16(c + at + 32);
  }
  return pwrite_all(fd, c, cd.size(), cd_offset);
}

Writer::~Writer() { discard(); }

// Drops an unfinished archive; calling it again does nothing, since each part is reset once
// released. The order matters: freeing an archive that was not closed can still write through
// write_to_fd, so the descriptor is closed after that. An empty temp_ means there is no file to
// remove.
void Writer::discard() {
  if (archive_) {
    archive_write_free(archive_);
    archive_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    std::error_code ec;
    fs::remove(temp_, ec);
    temp_.clear();
  }
}

VoidResult Writer::open(const fs::path& path, std::uint64_t started_ms) {
  path_ = path;
  started_ms_ = started_ms;
  temp_ = fs_util::temp_path_beside(path);
  // O_RDWR because set_dos_times reads back through this descriptor. O_EXCL refuses a temp name
  // that already exists instead of overwriting that file.
  fd_ = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // errno is saved before other calls can change it. Clearing temp_ keeps discard from removing
    // a file that this Writer did not create.
    const int err = errno;
    temp_.clear();
    return fail(fs_util::os_error_text(err));
  }
  archive_ = archive_write_new();
  // Our own callbacks: libarchive's descriptor writer closes the descriptor, and the
  // times are patched through it after the archive is finished. No block padding.
  if (!archive_ || archive_write_set_format_zip(archive_) != ARCHIVE_OK ||
      archive_write_set_options(archive_, "zip:compression=deflate,zip:compression-level=6") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(archive_, 0) != ARCHIVE_OK ||
      archive_write_open(archive_, &fd_, nullptr, write_to_fd, nullptr) != ARCHIVE_OK) {
    std::string text = archive_text(archive_, "ZIP writer could not be set up");
    discard();
    return fail(std::move(text));
  }
  return {};
}

// Writes one complete entry, with its size declared up front in the header. Any libarchive status
// below ARCHIVE_OK, warnings included, abandons the whole archive, so an entry that was only
// partly accepted cannot reach the final path.
VoidResult Writer::add(std::string_view name, std::string_view bytes) {
  if (!archive_) return fail("ZIP writer is not open");
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname_utf8(entry, std::string(name).c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
  // Milliseconds are cut to whole seconds. finish derives the DOS time from the same value, so
  // both describe one moment.
  archive_entry_set_mtime(entry, static_cast<std::time_t>(started_ms_ / 1000), 0);
  int rc = archive_write_header(archive_, entry);
  archive_entry_free(entry);
  if (rc < ARCHIVE_OK) {
    std::string text = archive_text(archive_, "ZIP entry could not be written");
    discard();
    return fail(std::move(text));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Hands over at most 1 MiB at a time; 2.5 MiB of data takes at least three calls.
    const std::size_t n = std::min<std::size_t>(bytes.size() - done, std::size_t{1} << 20);
    const la_ssize_t put = archive_write_data(archive_, bytes.data() + done, n);
    // Zero counts as a failure too, because done would not advance and the loop would never end.
    if (put <= 0) {
      std::string text = archive_text(archive_, "ZIP entry could not be written");
      discard();
      return fail(std::move(text));
    }
    done += static_cast<std::size_t>(put);
  }
  if (archive_write_finish_entry(archive_) < ARCHIVE_OK) {
    std::string text = archive_text(archive_, "ZIP entry could not be written");
    discard();
    return fail(std::move(text));
  }
  return {};
}

// Closing the archive writes the central directory, which set_dos_times needs, so the patch comes
// after it. Then fsync, close and rename follow, each only if the step before succeeded: the final
// name appears once the data has been synced.
VoidResult Writer::finish() {
  if (!archive_) return fail("ZIP writer is not open");
  if (archive_write_close(archive_) != ARCHIVE_OK) {
    std::string text = archive_text(archive_, "ZIP archive could not be finished");
    discard();
    return fail(std::move(text));
  }
  // The descriptor stays open here because open registered no close callback.
  archive_write_free(archive_);
  archive_ = nullptr;
  // libarchive writes the DOS time in local time; the format wants UTC.
  const auto [dos_time, dos_date] = dos_time_utc(static_cast<std::int64_t>(started_ms_ / 1000));
  VoidResult r = set_dos_times(fd_, dos_time, dos_date);
  if (r && ::fsync(fd_) != 0) r = fail(fs_util::os_error_text(errno));
  if (r) {
    const int rc = ::close(fd_);
    // Reset even when close failed, so that discard does not close the same number a second time.
    fd_ = -1;
    if (rc != 0) r = fail(fs_util::os_error_text(errno));
  }
  if (r && ::rename(temp_.c_str(), path_.c_str()) != 0) r = fail(fs_util::os_error_text(errno));
  if (!r) {
    discard();
    return r;
  }
  // After the rename the temp name is no longer ours; with it cleared, the destructor leaves that
  // name alone.
  temp_.clear();
  return {};
}

// --- Reading -----------------------------------------------------------------------------

namespace {

// Owns one libarchive read handle, from construction to destruction. The handle may be null, which
// open_archive checks before use.
struct ReadArchive {
  struct archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};

// Returns an archive positioned before its first entry. The seekable ZIP reader works from the
// central directory, so the path has to name a file that can be sought in.
Result<std::unique_ptr<ReadArchive>> open_archive(const fs::path& path) {
  {
    // A trial open, closed again at the end of this block, so that a missing or unreadable file is
    // reported with the system's error text and not as a bad ZIP.
    fs_util::UniqueFd probe(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!probe) return fail(fs_util::os_error_text(errno));
  }
  auto ra = std::make_unique<ReadArchive>();
  if (!ra->a || archive_read_support_format_zip_seekable(ra->a) != ARCHIVE_OK ||
      archive_read_open_filename(ra->a, path.c_str(), 65536) != ARCHIVE_OK) {
    return fail(archive_text(ra->a, "not a ZIP archive"));
  }
  return ra;
}

// Falls back to the raw name when libarchive has no UTF-8 form of it. Reader::open and read both
// go through here, so a listed name compares equal when it is looked up again.
std::string entry_name(struct archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
  if (const char* raw = archive_entry_pathname(entry)) return raw;
  return {};
}

}  // namespace

// Reads headers only, no entry data. A single refused name fails the open, so no Reader exists for
// such an archive.
Result<Reader> Reader::open(const fs::path& path) {
  auto ra = open_archive(path);
  if (!ra) return fail(std::move(ra.error()));
  Reader reader;
  reader.path_ = path;
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header((*ra)->a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings are accepted and the entry is kept; only results worse than ARCHIVE_WARN stop the
    // listing.
    if (rc < ARCHIVE_WARN) return fail(archive_text((*ra)->a, "ZIP directory could not be read"));
    Entry e;
    e.name = entry_name(entry);
    if (unsafe_entry_name(e.name)) return fail(format_text("备份文件包含不安全的条目路径: {}", e.name));
    // Encrypted entries stay in the list: has then answers true for them while opens answers
    // false.
    e.encrypted = archive_entry_is_data_encrypted(entry) != 0;
    e.regular = archive_entry_filetype(entry) == AE_IFREG;
    e.size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    reader.entries_.push_back(std::move(e));
  }
  return reader;
}

// With duplicate names the first entry counts, and read also stops at the first match. The pointer
// refers into entries_ and is valid only while that vector is unchanged.
const Reader::Entry* Reader::find(std::string_view name) const {
  for (const auto& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

bool Reader::has(std::string_view name) const { return find(name) != nullptr; }

bool Reader::opens(std::string_view name) const {
  const Entry* e = find(name);
  return e && !e->encrypted;
}

bool Reader::is_regular(std::string_view name) const {
  const Entry* e = find(name);
  return e && e->regular;
}

// Three outcomes: a failure, no value when the entry is absent or encrypted, or the bytes. An
// empty entry gives an empty string, not "no value".
Result<std::optional<std::string>> Reader::read(std::string_view name, std::uint64_t limit) const {
  const Entry* e = find(name);
  if (!e || e->encrypted) return std::optional<std::string>();
  // Refuses early by the declared size, before the file is opened again. An unknown size (-1)
  // passes and is left to the count below.
  if (e->size > 0 && static_cast<std::uint64_t>(e->size) > limit) return fail(too_large_text(name, limit));
  auto ra = open_archive(path_);
  if (!ra) return fail(std::move(ra.error()));
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header((*ra)->a, &entry);
    if (rc == ARCHIVE_EOF) return std::optional<std::string>();
    if (rc < ARCHIVE_WARN) return fail(archive_text((*ra)->a, "ZIP directory could not be read"));
    if (entry_name(entry) != name) continue;
    // Asked again although the listing already said so, because the file was reopened by path and
    // may have changed since.
    if (archive_entry_is_data_encrypted(entry)) return std::optional<std::string>();
    std::string out;
    // The declared size only sizes the buffer (within the limit, checked above).
    if (e->size > 0) out.reserve(static_cast<std::size_t>(e->size));
    char buffer[65536];
    for (;;) {
      const la_ssize_t got = archive_read_data((*ra)->a, buffer, sizeof buffer);
      if (got < 0) return fail(archive_text((*ra)->a, "ZIP entry could not be read"));
      if (got == 0) break;
      // Checked before appending, so out never grows past limit. Exactly limit bytes are accepted,
      // one more is refused.
      if (out.size() + static_cast<std::size_t>(got) > limit) return fail(too_large_text(name, limit));
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return std::optional<std::string>(std::move(out));
  }
}

// Moves on to the next name only when an entry is absent or encrypted. An entry that is too large,
// unreadable or not UTF-8 ends the search, even if a later name would have worked.
Result<std::optional<std::string>> zip_entry_string(const Reader& reader, const std::vector<std::string>& names,
                                                    std::uint64_t limit) {
  for (const auto& name : names) {
    if (!reader.opens(name)) continue;
    auto bytes = reader.read(name, limit);
    if (!bytes) return fail(std::move(bytes.error()));
    // Tests the optional, not the text: an empty entry counts as found and is returned.
    if (!*bytes) continue;
    if (!base::json_text::is_valid_utf8(**bytes)) return fail(format_text("entry {} is not valid UTF-8", name));
    return bytes;
  }
  return std::optional<std::string>();
}

// --- Metadata pieces ---------------------------------------------------------------------

std::string profile_archive_id(std::string_view path) {
  // The same path gives the same id on every run. The groups take 8 + 4 + 4 + 4 + 12 = 32 digits,
  // unchanged from the hash.
  const std::string h = base::crypto::sha256_hex(path);
  return format_text("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20, 12));
}

namespace {

// The sign is taken off first because from_chars does not accept a leading '+'. The whole text
// must be used up: "+7" gives 7, while "12x", a lone sign or a value beyond 64 bits gives nothing.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

// Tries a plain number first, then a date. "+1700000000" gives 1700000000; "2024-03-15" is day
// 19797 and gives 19797 * 86400 = 1710460800, midnight UTC. Text that fits neither gives 0, the
// same result as no text.
std::uint64_t expire_seconds(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  std::string_view digits = *text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    // A number too large for 64 bits falls through to the date split, finds no dash and ends at 0.
    if (auto v = base::text_util::parse_u64(digits)) return *v;
  }
  const std::string_view trimmed = base::text_util::trim_unicode_whitespace(*text);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Stops after three parts, and the third ends at the next dash: "2024-03-15-08" reads as
  // 2024-03-15. A leading dash makes the year empty, which parse_signed rejects.
  while (parts.size() < 3) {
    const std::size_t dash = trimmed.find('-', start);
    parts.push_back(trimmed.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() < 3) return 0;
  const auto year = parse_signed(parts[0]);
  const auto month = parse_signed(parts[1]);
  const auto day = parse_signed(parts[2]);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return 0;
  // Keeps the cast to 32 bits below from turning a huge year into a plausible one.
  if (*year < std::numeric_limits<std::int32_t>::min() || *year > std::numeric_limits<std::int32_t>::max()) return 0;
  const auto days = profiles::days_from_civil(static_cast<std::int32_t>(*year), static_cast<std::uint32_t>(*month),
                                              static_cast<std::uint32_t>(*day));
  // Day 0 and earlier give 0, so the product below is never made from a negative count.
  if (!days || *days < 1) return 0;
  return static_cast<std::uint64_t>(*days) * 86400u;
}

fs::path ensure_zip_extension(const fs::path& path) {
  // The comparison is case-sensitive, so "a.ZIP" becomes "a.zip". Only the last extension is
  // replaced: "a.tar.gz" becomes "a.tar.zip".
  if (path.extension() == ".zip") return path;
  fs::path out = path;
  out.replace_extension(".zip");
  return out;
}

// A filled "items" array is returned unchanged. Otherwise the items are rebuilt from the nested
// script records; input of the wrong shape gives an empty array, never an error.
json cross_platform_override_items(const json& settings) {
  if (!settings.is_object()) return json::array();
  if (auto items = settings.find("items"); items != settings.end() && items->is_array() && !items->empty()) {
    return *items;
  }
  auto yaml = settings.find("yamlOverrideContent");
  if (yaml == settings.end() || !yaml->is_string()) return json::array();
  // Two layers of JSON text: this string holds an object whose "scripts" is itself a string
  // holding an array, so each layer is parsed and checked separately.
  json document = base::json_text::parse(yaml->get<std::string>());
  if (document.is_discarded() || !document.is_object()) return json::array();
  auto scripts_text = document.find("scripts");
  if (scripts_text == document.end() || !scripts_text->is_string()) return json::array();
  json scripts = base::json_text::parse(scripts_text->get<std::string>());
  if (scripts.is_discarded() || !scripts.is_array()) return json::array();
  json out = json::array();
  auto text_or = [](const json& record, const char* key, std::string fallback) -> std::string {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
  };
  auto bool_or_false = [](const json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_boolean() && it->get<bool>();
  };
  auto copy_or_null = [](const json& record, const char* key) -> json {
    auto it = record.find(key);
    return it != record.end() ? *it : json(nullptr);
  };
  for (const auto& record : scripts) {
    if (!record.is_object()) continue;
    auto id = record.find("id");
    // A record without a string id is skipped, and the others are still converted.
    if (id == record.end() || !id->is_string()) continue;
    json item = json::object();
    item["id"] = *id;
    item["name"] = text_or(record, "name", "Imported override");
    item["content"] = text_or(record, "content", "");
    auto type = record.find("type");
    // Only the exact text "JAVASCRIPT" gives "js"; a missing or different type gives "yaml".
    item["ext"] = type != record.end() && type->is_string() && type->get<std::string>() == "JAVASCRIPT" ? "js" : "yaml";
    auto source = record.find("sourceUrl");
    if (source != record.end() && source->is_string() &&
        !base::text_util::trim_unicode_whitespace(source->get<std::string>()).empty()) {
      // A source that is blank after trimming counts as local, but a usable one is stored
      // untrimmed.
      item["url"] = *source;
      item["type"] = "remote";
    } else {
      item["url"] = nullptr;
      item["type"] = "local";
    }
    item["enabled"] = bool_or_false(record, "enabled");
    // The scope defaults to the narrow value, so a record without a usable overrideScope does not
    // become global. "global" is derived from the scope text, which keeps the two fields in
    // agreement.
    std::string scope = "CURRENT_ONLY";
    json selected = json::array();
    if (auto os = record.find("overrideScope"); os != record.end() && os->is_object()) {
      if (auto t = os->find("type"); t != os->end() && t->is_string()) scope = t->get<std::string>();
      if (auto sel = os->find("selectedProfiles"); sel != os->end()) selected = *sel;
    }
    item["global"] = scope == "GLOBAL";
    item["scope"] = scope;
    item["selectedProfiles"] = selected;
    item["isLinkedOverride"] = bool_or_false(record, "isLinkedOverride");
    item["linkedProfileUuid"] = copy_or_null(record, "linkedProfileUuid");
    item["linkedProfileName"] = copy_or_null(record, "linkedProfileName");
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace quorvi::backup::zip_archive
