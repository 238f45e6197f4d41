// fake-portal: a settings portal on the session bus for window tests. It owns
// org.freedesktop.portal.Desktop and answers org.freedesktop.portal.Settings Read and
// ReadOne for org.freedesktop.appearance color-scheme with the value given on the
// command line; SIGUSR1 flips it between 0 and 1 and emits SettingChanged.
//
//   fake-portal SCHEME     prints "ready" once the name is owned
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Serves a single desktop setting, the colour scheme, from a GLib main loop on the session bus.
// `on_call` answers reads from `g_scheme`, while `on_flip` changes it on SIGUSR1 and broadcasts
// the new value; both run in the main loop's thread, so the shared value needs no lock. `main`
// registers the object and the signal handler before it prints "ready", so a parent may use either
// as soon as it reads that line.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "</interface></node>";

guint32 g_scheme = 0;
// Set once in `main`, before the handlers that use it can run.
GDBusConnection* g_bus = nullptr;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  // The `&s` format borrows the strings from `parameters`, so they are not freed here.
  g_variant_get(parameters, "(&s&s)", &ns, &key);
  if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound", "not found");
    return;
  }
  GVariant* value = g_variant_new_uint32(g_scheme);
  // Read wraps the value once more than ReadOne (the older form of the interface).
  if (g_strcmp0(method, "Read") == 0) value = g_variant_new_variant(value);
  // With scheme 1, ReadOne answers `(<uint32 1>,)` and Read `(<<uint32 1>>,)`. The new variants
  // are floating and the reply takes them over.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

gboolean on_flip(gpointer) {
  // Any non-zero start value goes to 0 first: 2 becomes 0, then 1.
  g_scheme = g_scheme == 0 ? 1 : 0;
  // A null destination broadcasts the signal. The value is wrapped once, as in ReadOne.
  g_dbus_connection_emit_signal(
      g_bus, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
      g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(g_scheme)), nullptr);
  // Pushes the signal out now, since emitting only queues it.
  g_dbus_connection_flush_sync(g_bus, nullptr, nullptr);
  // Keeps the handler installed for the next SIGUSR1.
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake-portal SCHEME\n");
    return 2;
  }
  // Text that is not a number gives 0.
  g_scheme = static_cast<guint32>(std::atoi(argv[1]));
  GError* error = nullptr;
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!g_bus) {
    std::fprintf(stderr, "fake-portal: no session bus: %s\n", error ? error->message : "?");
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  // Registered before the name is requested, so a client that sees the name appear finds the
  // object in place.
  g_dbus_connection_register_object(g_bus, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  GVariant* owned =
      g_dbus_connection_call_sync(g_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!owned) {
    std::fprintf(stderr, "fake-portal: cannot own the name: %s\n", error ? error->message : "?");
    return 1;
  }
  g_variant_unref(owned);
  // Until this is set, SIGUSR1 would end the process, so it comes before "ready".
  g_unix_signal_add(SIGUSR1, on_flip, nullptr);
  std::printf("ready\n");
  // Output to a pipe is buffered, and the loop below never returns to flush it.
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
