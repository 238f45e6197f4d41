/*
 * Creates the tray icon and routes its events to the actions. `setup_tray` stores the hooks,
 * builds the first menu, picks an icon and hands the shell two callbacks; after that, control
 * enters through `on_menu_event` and `on_icon_event`. Menu ids with a known prefix carry an
 * argument, and the others are matched whole. The PNG half reads an image's chunks and inflates
 * its pixels before the image is accepted, and draws a replacement in memory. Both parts share the
 * chunk helpers and the signature.
 */
#include "tray/tray.hpp"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "desktop/app_icon.hpp"
#include "desktop/platform.hpp"
#include "tray/actions.hpp"
#include "tray/menu.hpp"
#include "tray/refresh.hpp"
#include "tray/state.hpp"

namespace quorvi::tray::tray {

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// The caller must ensure that four bytes exist at `at`. Going through `unsigned char` stops bytes
// of 0x80 and above from being sign-extended into the higher bits.
std::uint32_t read_be32(std::string_view bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

void append_be32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>((v >> 16) & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

// The length field counts the data alone, while the CRC covers type and data, which is why the two
// are joined in `body` first.
void append_chunk(std::string& out, std::string_view type, std::string_view data) {
  append_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  append_be32(out, static_cast<std::uint32_t>(
                       crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// Bytes in one row of pixels (without the filter byte).
std::size_t row_bytes(std::uint32_t width, unsigned colour_type, unsigned depth) {
  // Colour types 0 and 3 keep the single channel: grey, or a palette index. The sum rounds up to
  // whole bytes, so 10 pixels of 1 bit give (10 + 7) / 8 = 2 bytes.
  std::size_t channels = 1;
  if (colour_type == 2) channels = 3;
  else if (colour_type == 4)
    channels = 2;
  else if (colour_type == 6)
    channels = 4;
  return (static_cast<std::size_t>(width) * channels * depth + 7) / 8;
}

// An id that matches no branch does nothing. Window changes are coroutines and are spawned, so the
// menu callback does not wait for them.
void dispatch_fixed(App& app, std::string_view id) {
  using namespace actions;
  if (id == "show") {
    app.runtime().spawn(desktop::platform::show_main_window(app), "tray show");
  } else if (id == "hide") {
    app.runtime().spawn(desktop::platform::hide_main_window(app), "tray hide");
  } else if (id == "enter-lightweight") {
    tray_enter_lightweight(app);
  } else if (id == "restart-core") {
    tray_restart_core(app);
  } else if (id == "stop-core") {
    tray_stop_core(app);
  } else if (id == "toggle-system-proxy") {
    tray_toggle_system_proxy(app);
  } else if (id == "toggle-tun") {
    tray_toggle_tun(app);
  } else if (id == "close-all-connections") {
    tray_close_all_connections(app);
  } else if (id == "quit") {
    // Calling an empty `std::function` throws, so a hook that was not supplied makes this entry do
    // nothing.
    if (auto& quit = state::tray_state(app).hooks.quit) quit(app);
  }
}

// A failed visibility query counts as hidden, so the click then tries to show the window.
Task<void> toggle_main_window(App& app) {
  auto visible = co_await app.window_query("main", WindowQuery::visible);
  if (visible && *visible) {
    (void)co_await app.window_action("main", WindowAction::hide);
  } else {
    co_await desktop::platform::show_main_window(app);
  }
}

}  // namespace

void on_menu_event(App& app, std::string_view id) {
  constexpr std::string_view kConfig = "switch-config:";
  constexpr std::string_view kNode = "switch-node:";
  // The rest of the id is passed on still encoded: "switch-config:a%2Fb" hands over "a%2Fb".
  if (id.size() >= kConfig.size() && id.starts_with(kConfig)) {
    actions::tray_switch_config(app, id.substr(kConfig.size()));
  } else if (id.size() >= kNode.size() && id.starts_with(kNode)) {
    actions::tray_switch_node(app, id.substr(kNode.size()));
  } else {
    dispatch_fixed(app, id);
  }
}

void on_icon_event(App& app, const TrayIconEvent& event) {
  if (event.kind != TrayIconEvent::Kind::click) return;
  // `pressed` is not tested here, so a press and a release each run these three calls if both are
  // reported.
  if (event.button == MouseButton::right) {
    refresh::mark_tray_menu_hold(app);
    refresh::queue_tray_menu_refresh(app, "right-click");
    // Left clicks act on release only, so one click does not toggle the window twice.
    refresh::schedule_tray_menu_refresh_after_hold(app);
  } else if (event.button == MouseButton::left && !event.pressed) {
    if (!app.has_window("main")) return;
    app.runtime().spawn(toggle_main_window(app), "tray left click");
  }
}

// Walks the chunks, checking each CRC, then inflates the joined image data and compares its size
// with what the header promises. Pixel values and row filters are not examined.
bool png_decodes(std::string_view bytes) {
  if (!bytes.starts_with(kPngSignature)) return false;
  std::size_t at = kPngSignature.size();
  bool have_header = false;
  bool ended = false;
  std::uint32_t width = 0, height = 0;
  unsigned depth = 0, colour = 0, interlace = 0;
  std::string idat;
  // 12 is the size of a chunk without data: length, type and CRC at four bytes each. It also keeps
  // the subtraction in the next check from wrapping.
  while (at + 12 <= bytes.size() && !ended) {
    const std::uint32_t length = read_be32(bytes, at);
    // Must come before the views and the CRC, which rely on `length`. With `at` = 8 in a 50-byte
    // file, at most 30 bytes of data fit.
    if (length > bytes.size() - at - 12) return false;
    const std::string_view type = bytes.substr(at + 4, 4);
    const std::string_view data = bytes.substr(at + 8, length);
    const auto crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(bytes.data() + at + 4), static_cast<uInt>(length + 4)));
    if (crc != read_be32(bytes, at + 8 + length)) return false;
    // The header must be the first chunk, since the size calculation after the loop depends on its
    // fields.
    if (!have_header) {
      if (type != "IHDR" || length != 13) return false;
      width = read_be32(data, 0);
      height = read_be32(data, 4);
      depth = static_cast<unsigned char>(data[8]);
      colour = static_cast<unsigned char>(data[9]);
      interlace = static_cast<unsigned char>(data[12]);
      // `row_bytes` describes plain rows only, so interlaced images are refused. The limits on
      // width and height bound the buffer allocated later.
      if (width == 0 || height == 0 || width > 4096 || height > 4096 || interlace != 0) return false;
      have_header = true;
    } else if (type == "IDAT") {
      // The image data is one zlib stream that may be split over several chunks, so the pieces are
      // joined in file order before inflating.
      idat.append(data);
    } else if (type == "IEND") {
      ended = true;
    }
    at += 12 + length;
  }
  if (!have_header || !ended || idat.empty()) return false;
  // Each row has one filter byte in front: a 32 by 32 image with four 8-bit channels needs 32 * (1
  // + 128) = 4128 bytes.
  const std::size_t expected = static_cast<std::size_t>(height) * (1 + row_bytes(width, colour, depth));
  std::string raw(expected, '\0');
  // Holds the buffer's capacity going in and the number of bytes written coming out. Too much data
  // makes `uncompress` fail; too little is caught by the final comparison.
  uLongf raw_len = static_cast<uLongf>(expected);
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len, reinterpret_cast<const Bytef*>(idat.data()),
                 static_cast<uLong>(idat.size())) != Z_OK) {
    return false;
  }
  return raw_len == expected;
}

// The image is built on the first call and kept in a static, so the returned view stays valid for
// later callers.
std::string_view fallback_icon_png() {
  static const std::string png = [] {
    constexpr std::uint32_t kSize = 32;
    // A filled disc in the application's blue with a white ring: readable at tray size.
    std::string raw;
    for (std::uint32_t y = 0; y < kSize; ++y) {
      // Each row starts with filter type 0, meaning its bytes are stored unfiltered.
      raw += '\0';
      for (std::uint32_t x = 0; x < kSize; ++x) {
        // Distances are squared and taken from pixel centres. At x = 23, y = 16 they are 7.5 and
        // 0.5, so `r` is 56.5, between 36 and 81, and the pixel is white.
        const double dx = x + 0.5 - kSize / 2.0, dy = y + 0.5 - kSize / 2.0;
        const double r = dx * dx + dy * dy;
        std::array<unsigned char, 4> px{0, 0, 0, 0};
        if (r <= 15.0 * 15.0) px = {0x25, 0x63, 0xEB, 0xFF};
        // Has to follow the disc test, because the ring lies inside the disc and overwrites its
        // colour.
        if (r <= 9.0 * 9.0 && r >= 6.0 * 6.0) px = {0xFF, 0xFF, 0xFF, 0xFF};
        raw.append(reinterpret_cast<const char*>(px.data()), px.size());
      }
    }
    std::string ihdr;
    append_be32(ihdr, kSize);
    append_be32(ihdr, kSize);
    // The explicit length keeps the zero bytes, at which a plain C string would end. The fields
    // describe 8-bit RGBA, matching the four bytes per pixel above.
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    // `compressBound` gives the worst case; `compress2` replaces it with the real size, to which
    // the buffer is then cut.
    uLongf packed_len = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_len, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_len, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 9);
    packed.resize(packed_len);
    std::string out(kPngSignature);
    append_chunk(out, "IHDR", ihdr);
    append_chunk(out, "IDAT", packed);
    append_chunk(out, "IEND", "");
    return out;
  }();
  return png;
}

// Gives an empty string when neither image passes.
std::string choose_icon(std::string_view primary, std::string_view fallback) {
  if (png_decodes(primary)) return std::string(primary);
  if (png_decodes(fallback)) return std::string(fallback);
  return {};
}

VoidResult setup_tray(App& app, state::TrayHooks hooks) {
  auto& s = state::tray_state(app);
  s.hooks = std::move(hooks);
  // The number is taken before the build starts, so a menu begun later carries a higher one and
  // this one cannot displace it.
  const std::uint64_t build = ++s.builds;
  auto built = menu::build_tray_menu(app, true);
  if (!built) return fail(std::move(built.error()));
  TraySpec spec;
  spec.id = std::string(refresh::kTrayId);
  spec.tooltip = std::move(built->tooltip);
  spec.menu = std::move(built->items);
  spec.icon_png = choose_icon(desktop::app_icon::png(), fallback_icon_png());
  spec.menu_on_left_click = false;
  spec.build = build;
  // Both callbacks hold `app` by reference, so it must outlive the tray icon.
  spec.on_menu = [&app](const std::string& id) { on_menu_event(app, id); };
  spec.on_icon = [&app](const TrayIconEvent& event) { on_icon_event(app, event); };
  // If creation fails, the error is returned and no snapshot refresh is scheduled; the hooks stay
  // stored.
  if (auto created = app.tray_create(std::move(spec)); !created) return created;
  refresh::schedule_tray_proxy_snapshot_refresh(app);
  return {};
}

// Only raises the flag; the icon itself is not removed here.
void close_tray(App& app) { state::tray_state(app).closed.store(true); }

}  // namespace quorvi::tray::tray
