/*
 * Builds GDK pointer and key events by hand and feeds them to GTK's main dispatcher, and saves the
 * window as a picture. A click sends its move and press at once and leaves the release to a
 * main-loop timer, so it returns before the click is complete. Key combos are parsed into Key
 * values first and text is mapped to them character by character; both then go through send_key,
 * which focuses the view and sends a press and a release. These are GTK calls and belong on the
 * main thread.
 */
#include "shell/test_input.hpp"

#if QUORVI_TEST_HOOKS

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "base/text_util.hpp"

namespace quorvi::shell::test_input {

namespace {

// Event times are 32-bit milliseconds: 5,000,000 µs gives 5000. The cast wraps round after about
// 49.7 days of monotonic time.
guint32 now_ms() { return static_cast<guint32>(g_get_monotonic_time() / 1000); }

// Null when the display has no seat; pointer_event then leaves the event's device unset.
GdkDevice* pointer_device(GtkWidget* widget) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

GdkDevice* keyboard_device(GtkWidget* widget) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  return seat ? gdk_seat_get_keyboard(seat) : nullptr;
}

// Hands `event` to GTK as if it came from the display, then frees it.
void dispatch(GdkEvent* event) {
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// Builds a motion event or, for other types, a button event; `button` is ignored for motion. The
// view must be realized, as its window is used unchecked. Root coordinates add the window's
// origin: with the origin at (100, 50), the point (10, 20) becomes (110, 70). The caller owns the
// result and passes it to dispatch.
GdkEvent* pointer_event(GdkEventType type, WebKitWebView* view, double x, double y, guint button,
                        GdkModifierType state) {
  GtkWidget* widget = GTK_WIDGET(view);
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkEvent* event = gdk_event_new(type);
  int root_x = 0, root_y = 0;
  gdk_window_get_origin(window, &root_x, &root_y);
  if (type == GDK_MOTION_NOTIFY) {
    // The event needs a reference of its own, because gdk_event_free drops one.
    event->motion.window = GDK_WINDOW(g_object_ref(window));
    event->motion.time = now_ms();
    event->motion.x = x;
    event->motion.y = y;
    event->motion.x_root = root_x + x;
    event->motion.y_root = root_y + y;
    event->motion.state = state;
  } else {
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.time = now_ms();
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = root_x + x;
    event->button.y_root = root_y + y;
    event->button.button = button;
    event->button.state = state;
  }
  if (GdkDevice* device = pointer_device(widget)) gdk_event_set_device(event, device);
  return event;
}

// The state bit that shows a button as held. Buttons above 3 get no bit here, so their release
// carries the modifiers alone.
GdkModifierType button_mask(guint button) {
  switch (button) {
    case 1: return GDK_BUTTON1_MASK;
    case 2: return GDK_BUTTON2_MASK;
    case 3: return GDK_BUTTON3_MASK;
    default: return static_cast<GdkModifierType>(0);
  }
}

struct Key {
  guint keyval = 0;
  GdkModifierType mods = static_cast<GdkModifierType>(0);
};

// Splits at the last "+" that is not the final character. "ctrl+r" gives "ctrl" and "r", "ctrl++"
// gives "ctrl" and "+", and a lone "+" is the key itself. "a+" has no such "+", so the whole text
// is looked up as a key name and fails.
Result<Key> parse_combo(const std::string& combo) {
  if (combo.empty()) return fail("empty key combo");
  // The key is after the last "+", unless the key itself is "+".
  std::string name = combo;
  std::string mod_part;
  const auto plus = combo.size() > 1 ? combo.rfind('+', combo.size() - 2) : std::string::npos;
  if (plus != std::string::npos) {
    name = combo.substr(plus + 1);
    mod_part = combo.substr(0, plus);
  }
  Key key;
  if (!mod_part.empty()) {
    std::string names = mod_part;
    // parse_modifiers splits at commas, so "ctrl+shift" is handed over as "ctrl,shift".
    for (char& c : names) {
      if (c == '+') c = ',';
    }
    auto mods = parse_modifiers(names);
    if (!mods) return fail(mods.error() + " in key combo: " + combo);
    key.mods = *mods;
  }
  // A single character is looked up by its code point, since key names spell punctuation out: "+"
  // is called "plus". Longer text, such as "Escape", is looked up by name.
  const gunichar single = g_utf8_strlen(name.c_str(), -1) == 1 ? g_utf8_get_char(name.c_str()) : 0;
  if (single) {
    // A letter with Shift held is its capital, as a keyboard gives it.
    const gunichar c = (key.mods & GDK_SHIFT_MASK) ? g_unichar_toupper(single) : single;
    key.keyval = gdk_unicode_to_keyval(c);
  } else {
    key.keyval = gdk_keyval_from_name(name.c_str());
  }
  if (key.keyval == GDK_KEY_VoidSymbol || key.keyval == 0) return fail("unknown key: " + name);
  return key;
}

// Modifiers are only set in the event state; no separate press of Ctrl or Shift is sent.
void send_key(GtkWindow* window, WebKitWebView* view, const Key& key) {
  GtkWidget* widget = GTK_WIDGET(view);
  if (!gtk_widget_has_focus(widget)) gtk_widget_grab_focus(widget);
  GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(widget));
  guint16 keycode = 0;
  guint8 group = 0;
  GdkKeymapKey* entries = nullptr;
  gint count = 0;
  // Takes the first key of the layout that yields this keyval. If there is none, the keycode and
  // group stay 0 and the event is identified by its keyval alone.
  if (gdk_keymap_get_entries_for_keyval(keymap, key.keyval, &entries, &count) && count > 0) {
    keycode = static_cast<guint16>(entries[0].keycode);
    group = static_cast<guint8>(entries[0].group);
  }
  g_free(entries);
  const gunichar unicode = gdk_keyval_to_unicode(key.keyval);
  // Zeroed because g_unichar_to_utf8 writes no terminator. Keys without a character, such as F12,
  // leave it empty, with length 0.
  char utf8[8] = {};
  if (unicode) g_unichar_to_utf8(unicode, utf8);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // Addressed to the top-level window, from which GTK passes keys on to the focused widget; this
    // is why the view takes the focus first.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    event->key.time = now_ms();
    event->key.state = key.mods;
    event->key.keyval = key.keyval;
    event->key.hardware_keycode = keycode;
    event->key.group = group;
    // A fresh copy for each event, as gdk_event_free frees the string.
    event->key.string = g_strdup(utf8);
    event->key.length = static_cast<gint>(std::char_traits<char>::length(utf8));
    if (GdkDevice* device = keyboard_device(widget)) gdk_event_set_device(event, device);
    dispatch(event);
  }
}

}  // namespace

// Ignores case, surrounding blanks and empty entries: "Ctrl,,shift" gives Control and Shift, and
// an empty string gives no modifiers.
Result<GdkModifierType> parse_modifiers(const std::string& names) {
  unsigned mask = 0;
  std::string_view rest = names;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    // Without a comma, find returns npos and substr takes all that is left; the next line then
    // empties `rest` and ends the loop.
    const std::string_view raw = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::string name = base::text_util::ascii_lower(base::text_util::strip_edges(raw));
    if (name.empty()) continue;
    if (name == "ctrl" || name == "control") mask |= GDK_CONTROL_MASK;
    else if (name == "shift")
      mask |= GDK_SHIFT_MASK;
    else if (name == "alt")
      mask |= GDK_MOD1_MASK;
    else if (name == "meta" || name == "super" || name == "cmd")
      mask |= GDK_SUPER_MASK | GDK_META_MASK;
    else
      return fail("unknown modifier: " + name);
  }
  return static_cast<GdkModifierType>(mask);
}

// The view must be realized on entry, and `done` must hold a function, as it is called without a
// check.
void click(WebKitWebView* view, double x, double y, guint button, GdkModifierType mods, std::function<void()> done) {
  dispatch(pointer_event(GDK_MOTION_NOTIFY, view, x, y, 0, mods));
  dispatch(pointer_event(GDK_BUTTON_PRESS, view, x, y, button, mods));
  // A short hold, as a hand gives, so press and release are separate turns of the page.
  struct Pending {
    WebKitWebView* view;
    double x, y;
    guint button;
    GdkModifierType mods;
    std::function<void()> done;
  };
  // The reference keeps the view alive until the timer has run.
  auto* pending = new Pending{WEBKIT_WEB_VIEW(g_object_ref(view)), x, y, button, mods, std::move(done)};
  g_timeout_add(
      30,
      [](gpointer data) -> gboolean {
        // Takes ownership back from the timer, so Pending is freed on return.
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        // GDK's state tells what was held just before the event, so the release includes its own
        // button. For Ctrl with button 1 the press carries Control and the release carries Control
        // and Button1.
        const auto held = static_cast<GdkModifierType>(p->mods | button_mask(p->button));
        // The view may have lost its window during the 30 ms. The release is then skipped, but
        // `done` still runs, so the caller is not left waiting.
        if (gtk_widget_get_window(GTK_WIDGET(p->view))) {
          dispatch(pointer_event(GDK_BUTTON_RELEASE, p->view, p->x, p->y, p->button, held));
        }
        g_object_unref(p->view);
        p->done();
        // The timer must not fire again, since its data is freed by now.
        return G_SOURCE_REMOVE;
      },
      pending);
}

VoidResult keys(GtkWindow* window, WebKitWebView* view, const std::vector<std::string>& combos) {
  std::vector<Key> parsed;
  for (const auto& combo : combos) {
    auto key = parse_combo(combo);
    if (!key) return fail(key.error());
    parsed.push_back(*key);
  }
  for (const auto& key : parsed) send_key(window, view, key);
  return {};
}

VoidResult type(GtkWindow* window, WebKitWebView* view, const std::string& text) {
  // Given an explicit length, this also refuses a NUL inside the text, so the loop below, which
  // stops at NUL, covers the whole of it. g_utf8_next_char relies on valid input.
  if (!g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), nullptr)) return fail("text is not UTF-8");
  for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    Key key;
    if (c == '\n') key.keyval = GDK_KEY_Return;
    else if (c == '\t')
      key.keyval = GDK_KEY_Tab;
    else
      key.keyval = gdk_unicode_to_keyval(c);
    // Shift is set for capitals only: "A" carries it, while "!" is sent with its own keyval and no
    // modifier.
    if (g_unichar_isupper(c)) key.mods = GDK_SHIFT_MASK;
    send_key(window, view, key);
  }
  return {};
}

Result<nlohmann::json> screenshot(GtkWindow* window, const std::filesystem::path& file) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  // A hidden window can still have a GdkWindow, so both tests are needed.
  if (!gdk_window || !gtk_widget_get_visible(GTK_WIDGET(window))) return fail("the window is not shown");
  const int width = gdk_window_get_width(gdk_window);
  const int height = gdk_window_get_height(gdk_window);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_window, 0, 0, width, height);
  if (!pixbuf) return fail("the window could not be read");
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  std::unordered_set<std::uint32_t> colours;
  if (saved) {
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y) {
      // Rows may be padded, so they are stepped by the stride and not by width times channels.
      const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
      for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
        const guchar* px = row + static_cast<std::ptrdiff_t>(x) * channels;
        // Packs a pixel into one number so that distinct colours can be counted: red 255, green 0,
        // blue 0 becomes 0xFF0000, with alpha, when present, in the top byte. A window of one flat
        // colour counts as 1.
        std::uint32_t value = (std::uint32_t(px[0]) << 16) | (std::uint32_t(px[1]) << 8) | px[2];
        if (channels == 4) value |= std::uint32_t(px[3]) << 24;
        colours.insert(value);
      }
    }
  }
  // Read before the pixbuf is released; the size reported is that of the picture itself.
  const int shot_width = gdk_pixbuf_get_width(pixbuf);
  const int shot_height = gdk_pixbuf_get_height(pixbuf);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error ? error->message : "the picture could not be saved";
    if (error) g_error_free(error);
    return fail(text);
  }
  return nlohmann::json{{"width", shot_width}, {"height", shot_height}, {"colours", colours.size()}};
}

}  // namespace quorvi::shell::test_input

#endif
