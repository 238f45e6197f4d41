// tray-watcher: a StatusNotifierWatcher for tests, on the test's private session bus.
//
//   tray-watcher serve            owns org.kde.StatusNotifierWatcher (a host is always
//                                 registered) until killed; prints "ready" once it owns it
//   tray-watcher dump             the first registered item as JSON: {"Id","Status",
//                                 "Title","IconName","layout"}; the layout is the
//                                 dbusmenu GetLayout tree {"id","props","children"}
//   tray-watcher click A/B/C      sends Event(id, "clicked") to the item whose labels
//                                 along the path are A, B, C (labels as exported)
// Exit status 0 on success, 1 with a message on standard error otherwise.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Used both as the bus name and as the interface name, and repeated by hand in the XML below; all
// of them have to stay the same.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// GDBus checks incoming arguments against these signatures, so on_method can unpack its string
// without testing the type. The types on_property returns have to match the ones declared here.
constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// Filled by on_method and read by on_property, both called from the main loop of the serve
// process. dump and click run as other processes and see it only over the bus. Entries are
// appended, so the front one is the oldest, and that is the item they use.
std::vector<std::string> g_items;

// Registering a host needs no action, because on_property reports one in any case; that call goes
// straight to the empty reply.
void on_method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* arg = nullptr;
    // "&s" lends a pointer into params instead of copying, so the text is copied into item before
    // it is kept.
    g_variant_get(params, "(&s)", &arg);
    // An item registers its object path (its bus name is the sender) or its bus name.
    std::string item = arg[0] == '/' ? std::string(sender) + arg : std::string(arg);
    // With sender :1.7 and argument /Tray the entry is ":1.7/Tray"; a bus name is stored
    // unchanged. first_item relies on this form to take the two apart again.
    g_items.push_back(item);
    g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item.c_str()), nullptr);
  }
  // Both methods declare no output, so a null value is the right reply. Without it the caller
  // would wait until its call timed out.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer) {
  if (std::strcmp(name, "RegisteredStatusNotifierItems") == 0) {
    // The builder is given the array type, so it yields a valid empty array when nothing has
    // registered, which first_item then reports as an error.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& item : g_items) g_variant_builder_add(&b, "s", item.c_str());
    return g_variant_builder_end(&b);
  }
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  // Only names declared in the XML get this far, which leaves ProtocolVersion.
  return g_variant_new_int32(0);
}

// Runs until killed. It returns only on failure: without a session bus, or when the name is
// refused or lost.
int serve() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "tray-watcher: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  // The object is registered before the name is claimed, so whoever sees the name appear can
  // already call it.
  g_dbus_connection_register_object(bus, kWatcherPath, info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        // Output to a pipe is buffered, and without the flush a test waiting for "ready" would not
        // see it while the loop runs.
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); }, loop, nullptr);
  g_main_loop_run(loop);
  return 1;
}

// Failure ends the process with status 1, so callers use the result unchecked; they own it and
// must unref it. A floating params is consumed by the call. A null reply_type accepts any reply,
// otherwise a reply of another type counts as an error. The limit is 5000 ms.
GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* iface,
               const char* method, GVariant* params, const char* reply_type) {
  GError* error = nullptr;
  GVariant* out = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), iface, method, params,
                                              reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              5000, nullptr, &error);
  if (!out) {
    std::fprintf(stderr, "tray-watcher: %s.%s: %s\n", iface, method, error->message);
    std::exit(1);
  }
  return out;
}

GVariant* property(GDBusConnection* bus, const std::string& name, const std::string& path, const char* iface,
                   const char* prop) {
  GVariant* reply =
      call(bus, name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, prop), "(v)");
  GVariant* value = nullptr;
  // "v" unpacks the box and gives a reference of its own, so the value outlives the reply and the
  // caller releases it.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// Variant boxes are opened recursively, so callers see the plain value. A type without a branch,
// such as an array, becomes one JSON string in GVariant's text form.
json to_json(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    json out = to_json(inner);
    g_variant_unref(inner);
    return out;
  }
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    return g_variant_get_string(v, nullptr);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return static_cast<bool>(g_variant_get_boolean(v));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(v);
  return g_variant_print(v, FALSE);
}

// (ia{sv}av) into {"id","props","children"}.
json layout_node(GVariant* node) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // "@" hands over each container whole with a new reference, hence the two unrefs at the end.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  json out{{"id", id}, {"props", json::object()}, {"children", json::array()}};
  GVariantIter it;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&it, props);
  // The key is borrowed from props, while value is a new reference on every turn and has to be
  // released each time.
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    out["props"][key] = to_json(value);
    g_variant_unref(value);
  }
  GVariantIter cit;
  GVariant* child = nullptr;
  g_variant_iter_init(&cit, children);
  // Children arrive boxed; "v" opens the box, so child has the same (ia{sv}av) type this function
  // takes. The recursion ends at a node whose child array is empty.
  while (g_variant_iter_next(&cit, "v", &child)) {
    out["children"].push_back(layout_node(child));
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return out;
}

struct Item {
  std::string name, path;
};

Item first_item(GDBusConnection* bus) {
  GVariant* items = property(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisteredStatusNotifierItems");
  if (g_variant_n_children(items) == 0) {
    std::fprintf(stderr, "tray-watcher: no item registered\n");
    std::exit(1);
  }
  const std::string first = to_json(g_variant_get_child_value(items, 0)).get<std::string>();
  g_variant_unref(items);
  const auto slash = first.find('/');
  // A bus name cannot contain a slash, so the first one starts the path: ":1.7/Tray" gives ":1.7"
  // and "/Tray". An entry without a slash gets the default object path.
  if (slash == std::string::npos) return {first, "/StatusNotifierItem"};
  return {first.substr(0, slash), first.substr(slash)};
}

// Menu is read with the other properties because its value is the object path GetLayout is called
// on, so the loop has to come first. A property that cannot be read ends the program in call().
json dump_item(GDBusConnection* bus, const Item& item) {
  json out;
  for (const char* prop : {"Id", "Status", "Title", "IconName", "Menu"}) {
    GVariant* v = property(bus, item.name, item.path, "org.kde.StatusNotifierItem", prop);
    out[prop] = to_json(v);
    g_variant_unref(v);
  }
  // Parent 0 is the root of the menu, depth -1 asks for all levels, and the empty name list asks
  // for all properties.
  GVariant* reply = call(bus, item.name, out["Menu"].get<std::string>(), "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  out["layout"] = layout_node(root);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

// depth is the number of labels matched so far. For A/B the root is entered with 0, child A with 1
// and its child B with 2, which equals the size and is returned. If a matching child leads
// nowhere, later siblings with the same label are tried. A node without a label compares as "".
// The result points into node, which must outlive it.
const json* find_path(const json& node, const std::vector<std::string>& labels, std::size_t depth) {
  if (depth == labels.size()) return &node;
  for (const auto& child : node["children"]) {
    if (child["props"].value("label", "") == labels[depth]) {
      if (const json* found = find_path(child, labels, depth + 1)) return found;
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // serve opens its own bus connection, so it branches off before the one below is made.
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return serve();
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "tray-watcher: %s\n", error->message);
    return 1;
  }
  if (argc >= 2 && std::strcmp(argv[1], "dump") == 0) {
    std::printf("%s\n", dump_item(bus, first_item(bus)).dump().c_str());
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "click") == 0) {
    const Item item = first_item(bus);
    // The path is resolved against a fresh layout, as the event needs the item's id and not its
    // label. target points into dumped, so dumped stays alive until the call is made.
    const json dumped = dump_item(bus, item);
    std::vector<std::string> labels;
    std::string path = argv[2];
    // "A/B" gives "A", moves at to 2, then finds no further slash, adds "B" and stops. Every slash
    // separates, so a label containing one cannot be named.
    for (std::size_t at = 0;;) {
      const auto slash = path.find('/', at);
      labels.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    const json* target = find_path(dumped["layout"], labels, 0);
    if (!target) {
      std::fprintf(stderr, "tray-watcher: no item %s\n", argv[2]);
      return 1;
    }
    // The event carries id, name, data and timestamp; the last two are plain zeros. The call waits
    // for the reply, so status 0 means the item answered.
    GVariant* reply =
        call(bus, item.name, dumped["Menu"].get<std::string>(), "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", (*target)["id"].get<gint32>(), "clicked", g_variant_new_int32(0), 0u), nullptr);
    g_variant_unref(reply);
    return 0;
  }
  std::fprintf(stderr, "usage: tray-watcher serve | dump | click LABEL/LABEL\n");
  return 1;
}
