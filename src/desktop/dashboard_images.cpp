/*
 * Keeps one picture file per card on disk and passes pictures to and from the page as base64 text.
 * A save checks the payload, decodes it into the card's file and then deletes the card's files
 * with other extensions; a load encodes the first stored extension it finds. Picking encodes a
 * file chosen in the dialog and stores nothing itself. No state is held in memory: the folder and
 * the stem made from the card id are all that ties a save to a later load.
 */
#include "desktop/dashboard_images.hpp"

#include <cerrno>
#include <fstream>

#include "base/base64.hpp"
#include "base/fs_util.hpp"
#include "base/json_text.hpp"
#include "base/text_util.hpp"
#include "storage/storage.hpp"

namespace quorvi::desktop::dashboard_images {

using nlohmann::json;
using app::compat::CompatCall;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolder = "dashboard-images";
// Loads look for the files in this order; a card has at most one.
constexpr std::string_view kStoredExtensions[] = {"webp", "jpg", "png", "gif"};
// The stem is plain ASCII, so the longest file name is 80 characters plus ".webp", 85 bytes.
constexpr std::size_t kMaxStemChars = 80;

// The length of the UTF-8 sequence starting with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The file is encoded as it is read: the picture is never held twice.
Result<std::string> data_url(const fs::path& path, std::string_view extension) {
  std::string url = "data:";
  url += mime_for_extension(extension);
  url += ";base64,";
  // The encoder is given `url` itself, so `finish` must run before `url` is returned or the end of
  // the base64 text could be missing.
  base::base64::Encoder encoder(url);
  auto read = base::fs_util::read_file_pieces(
      path, [&url](std::size_t size) { url.reserve(url.size() + base::base64::encoded_size(size)); },
      [&encoder](std::string_view piece) { encoder.add(piece); });
  if (!read) return fail(std::move(read.error()));
  encoder.finish();
  return url;
}

// Decodes the checked payload a slice at a time straight into the file.
VoidResult write_decoded(const fs::path& target, std::string_view payload) {
  auto file = base::fs_util::AtomicFile::create(target, 0600);
  if (!file) return fail(std::move(file.error()));
  constexpr std::size_t kSlice = std::size_t{1} << 16;  // a multiple of 4
  // 65536 characters of base64 decode to at most 49152 bytes. Because a slice is a multiple of 4,
  // no base64 group is split between two slices: 100000 characters become slices of 65536 and
  // 34464, giving 49152 and at most 25848 bytes.
  char bytes[kSlice / 4 * 3];
  for (std::size_t at = 0; at < payload.size(); at += kSlice) {
    auto n = base::base64::decode_into(payload.substr(at, kSlice), bytes);
    if (!n) return fail(std::move(n.error()));
    if (auto written = file->write(std::string_view(bytes, *n)); !written) return written;
  }
  // Reached only when every slice was decoded and written; an earlier return leaves the file
  // uncommitted.
  return file->commit();
}

// An empty `kept` equals no stored extension, so all of the card's files go; `remove_image` relies
// on this. A file that does not exist is no error for `fs::remove`.
void remove_others(const fs::path& dir, const std::string& stem, std::string_view kept) {
  for (auto ext : kStoredExtensions) {
    if (ext == kept) continue;
    std::error_code ec;
    fs::remove(dir / (stem + "." + std::string(ext)), ec);  // a stale file left behind is harmless
  }
}

}  // namespace

// One "_" stands for a whole UTF-8 sequence, not for each byte: "a/é" becomes "a__". No "/" or "."
// survives, so the stem can't lead out of the folder and the only dot in a stored name is the one
// before the extension.
Result<std::string> file_stem(std::string_view card_id) {
  std::string stem;
  for (std::size_t i = 0; i < card_id.size();) {
    const auto c = static_cast<unsigned char>(card_id[i]);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    stem.push_back(keep ? static_cast<char>(c) : '_');
    // A sequence cut short at the end of the id still counts as one character, and `i` stops
    // exactly at the end.
    i += std::min(sequence_length(c), card_id.size() - i);
    // The 81st character is enough to refuse the id, so a very long one is not walked to its end.
    if (stem.size() > kMaxStemChars) break;
  }
  if (stem.empty() || stem.size() > kMaxStemChars) return fail("无效的卡片 id");
  return stem;
}

// Callers pass lower case without the dot. "bmp" comes only from picked files, since saves refuse
// it.
std::string_view mime_for_extension(std::string_view extension) {
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "png") return "image/png";
  if (extension == "gif") return "image/gif";
  if (extension == "webp") return "image/webp";
  if (extension == "bmp") return "image/bmp";
  return "application/octet-stream";
}

// Loads and removals create the folder too, so callers can build paths in it without checking that
// it exists.
Result<fs::path> images_dir() {
  auto data = storage::app_data_dir();
  if (!data) return fail(std::move(data.error()));
  fs::path dir = *data / kFolder;
  if (auto made = base::fs_util::ensure_private_dir(dir); !made) return fail(std::move(made.error()));
  return dir;
}

Result<json> save_image(std::string_view card_id, std::string_view picture, std::string_view extension_arg) {
  // Loads look for "jpg" only, so a picture stored as "jpeg" would never be found.
  const std::string_view extension = extension_arg == "jpeg" ? std::string_view("jpg") : extension_arg;
  if (extension != "jpg" && extension != "png" && extension != "gif" && extension != "webp") {
    return fail("不支持的图片格式");
  }
  // Accepts a data URL or bare base64, whose alphabet has no comma: "data:image/png;base64,AAAA"
  // gives "AAAA". The type named in the prefix is ignored; `extension_arg` alone decides the file
  // name and the type of later loads.
  const auto comma = picture.find(',');
  const std::string_view payload = comma == std::string_view::npos ? picture : picture.substr(comma + 1);
  // Checked whole before anything is written; decoded only on the way into the file.
  auto size = base::base64::decoded_length(payload);
  if (!size) return fail(std::move(size.error()));
  // The limit applies to the decoded bytes, not to the longer base64 text.
  if (*size == 0 || *size > kMaxSavedBytes) return fail("图片大小无效");
  auto dir = images_dir();
  if (!dir) return fail(std::move(dir.error()));
  auto stem = file_stem(card_id);
  if (!stem) return fail(std::move(stem.error()));
  // The new picture first: a failed write keeps the card's earlier picture.
  const fs::path target = *dir / (*stem + "." + std::string(extension));
  if (auto written = write_decoded(target, payload); !written) {
    return fail(std::move(written.error()));
  }
  // Loads answer the first extension in their order, so an earlier "webp" would hide a newly saved
  // "png".
  remove_others(*dir, *stem, extension);
  return json{{"success", true}};
}

// A card without a picture is a success with a null `dataUrl`. A file that is found but can't be
// read is an error; the remaining extensions are not tried.
Result<json> load_image(std::string_view card_id) {
  auto dir = images_dir();
  if (!dir) return fail(std::move(dir.error()));
  auto stem = file_stem(card_id);
  if (!stem) return fail(std::move(stem.error()));
  for (auto ext : kStoredExtensions) {
    const fs::path path = *dir / (*stem + "." + std::string(ext));
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    auto url = data_url(path, ext);
    if (!url) return fail(std::move(url.error()));
    return json{{"dataUrl", std::move(*url)}, {"success", true}};
  }
  return json{{"dataUrl", nullptr}, {"success", true}};
}

// Succeeds as well when the card had no picture.
Result<json> remove_image(std::string_view card_id) {
  auto dir = images_dir();
  if (!dir) return fail(std::move(dir.error()));
  auto stem = file_stem(card_id);
  if (!stem) return fail(std::move(stem.error()));
  remove_others(*dir, *stem, {});
  return json{{"success", true}};
}

namespace {

// An argument that yields no text becomes "", so a missing card id is refused by `file_stem`.
std::string text_arg(const CompatCall& call, std::size_t index) {
  return app::compat::arg_string(call.args, index).value_or("");
}

Result<json> save_method(CompatCall& call) {
  return save_image(text_arg(call, 0), text_arg(call, 1), text_arg(call, 2));
}
Result<json> load_method(CompatCall& call) { return load_image(text_arg(call, 0)); }
Result<json> remove_method(CompatCall& call) { return remove_image(text_arg(call, 0)); }

Result<json> picked_file_reply(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return fail(ec.message());
  // Checked before reading, so an oversized file is never loaded or encoded.
  if (size > kMaxPickedBytes) return app::compat::failure("图片文件过大");
  const std::string name = fs::path(path).filename().string();
  const auto dot = name.find_last_of('.');
  std::string extension;
  // A leading dot does not start an extension: ".png" has none, while "Photo.JPG" gives "jpg".
  // Without a usable extension the picture is still answered, as "application/octet-stream".
  if (dot != std::string::npos && dot != 0 && base::json_text::is_valid_utf8(name.substr(dot + 1))) {
    extension = base::text_util::ascii_lower(name.substr(dot + 1));
  }
  auto url = data_url(path, extension);
  if (!url) return fail(std::move(url.error()));
  return json{{"dataUrl", std::move(*url)}, {"success", true}};
}

// Not wrapped in `blocking` like the others: it awaits the dialog first and sends only the file
// work to the blocking pool. Closing the dialog without a choice is a normal reply with `canceled`
// set, not an error.
Task<Result<Reply>> pick_method(CompatCall& call) {
  FileDialog dialog;
  dialog.title = "选择图片";
  dialog.filters = {FileFilter{"图片", {"png", "jpg", "jpeg", "webp", "gif", "bmp"}}};
  auto chosen = co_await call.app.file_dialog(std::move(dialog));
  if (!chosen) co_return fail(std::move(chosen.error()));
  if (!*chosen) co_return Reply(json{{"canceled", true}, {"success", false}});
  const std::string path = std::move(**chosen);
  // Capturing `path` by reference works because the coroutine's frame keeps it alive until the
  // awaited work is done.
  auto reply = co_await call.app.runtime().run_blocking([&path] { return picked_file_reply(path); });
  if (!reply) co_return fail(std::move(reply.error()));
  co_return Reply(std::move(*reply));
}

// Entries must stay sorted by name; the assertion below stops the build otherwise.
constexpr app::compat::Method kMethods[] = {
    {"loadDashboardImage", app::compat::blocking<load_method>},
    {"pickDashboardImage", pick_method},
    {"removeDashboardImage", app::compat::blocking<remove_method>},
    {"saveDashboardImage", app::compat::blocking<save_method>},
};
static_assert(app::compat::sorted_by_name(kMethods));

constexpr app::compat::FamilyTable kFamily{"dashboard_images", kMethods};

}  // namespace

const app::compat::FamilyTable& family() { return kFamily; }

}  // namespace quorvi::desktop::dashboard_images
