# System libraries, all from Debian 12 packages (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0 gio-unix-2.0)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 javascriptcoregtk-4.1)
# The script engine of override scripts, linked into the back end alone.
pkg_check_modules(JSC REQUIRED IMPORTED_TARGET javascriptcoregtk-4.1)

# GLib's module loader asks every program that links it to export all of its own
# symbols, for toolkits that look handlers up by name at run time; nothing here does.
# Exported, the programs carried about 5,700 C++ symbols and 1.3 MB of their names, read
# in at start and searched first by every symbol lookup of every library loaded.
foreach(target IN ITEMS PkgConfig::GTK PkgConfig::WEBKIT)
  get_target_property(options ${target} INTERFACE_LINK_OPTIONS)
  if(options)
    list(REMOVE_ITEM options "-Wl,--export-dynamic")
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_OPTIONS "${options}")
  endif()
endforeach()
