// quorvi-devtool: a test CLI over the storage and resource functions, and the names the
// page bridge must agree with. Not installed. The result goes to standard output as one
// JSON text (our JSON writer); a failure goes to standard error and the exit status is 1.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "base/fs_util.hpp"
#include "base/json_text.hpp"
#include "net/dns_lookup.hpp"
#include "storage/legacy_migration.hpp"
#include "storage/resources.hpp"
#include "base/result.hpp"
#include "storage/startup.hpp"
#include "storage/storage.hpp"
#include "wiring/router.hpp"

namespace {

using nlohmann::json;
using quorvi::Result;
using quorvi::fail;

// Turns one command line into one call on the storage, resource, router or DNS code and prints
// what comes back. main hands the arguments after the program name to run, which picks a command
// by its name and argument count. Small converters bring the different outcomes to one shape, a
// JSON value or an error text. Errors travel back as values, so main is the one place that writes
// output and chooses the exit status.
constexpr const char* kUsage =
    "usage: quorvi-devtool COMMAND [ARGS]\n"
    "  start | setting-get KEY [DEFAULT] | setting-set KEY JSON | settings-write OBJECT\n"
    "  encrypt TEXT | decrypt TEXT | sync-data | resource-status | find-tool NAME\n"
    "  core-log-path | remove-legacy-autostart | bridge-names | dns-lookup HOST [NAMESERVER...]\n";

// Bad input shows up as a discarded value and becomes an error here, so no command stores or
// forwards it. A JSON null is valid input and passes.
Result<json> parse_json(std::string_view text) {
  json v = quorvi::base::json_text::parse(text);
  if (v.is_discarded()) return fail(std::string("not valid JSON: ") + std::string(text));
  return v;
}

template <class T>
Result<json> as_json(Result<T> r) {
  if (!r) return fail(r.error());
  return json(std::move(*r));
}

// A success that carries no value becomes null, so standard output still gets one JSON text.
Result<json> void_to_json(quorvi::VoidResult r) {
  if (!r) return fail(r.error());
  return json(nullptr);
}

Result<json> path_to_json(Result<std::filesystem::path> r) {
  if (!r) return fail(r.error());
  return json(quorvi::base::fs_util::path_string(*r));
}

// Takes any range whose elements convert to a string view and copies each name into the JSON.
// Starting from an array makes an empty range print as [] and not as null.
template <class Names>
json name_list(const Names& names) {
  json out = json::array();
  for (std::string_view name : names) out.push_back(std::string(name));
  return out;
}

// The router's families in routing order (each with the names it serves, its prefixes
// and whether its subsystem is built) and the event names: what the page bridge may
// send and subscribe to.
json bridge_names() {
  namespace events = quorvi::app::events;
  json families = json::array();
  for (const auto& f : quorvi::wiring::router::families()) {
    // A family without a method table is still listed with its names; only "built" turns false.
    families.push_back(json{{"module", std::string(f.module)},
                            {"built", f.table != nullptr},
                            {"names", name_list(f.names)},
                            {"prefixes", name_list(f.prefixes)}});
  }
  return json{
      {"families", std::move(families)},
      {"events", json{{"emitted", name_list(events::kEmitted)}, {"notYetEmitted", name_list(events::kNotYetEmitted)}}}};
}

// The addresses of a host through the DNS client, on a runtime of this tool's own.
Result<json> dns_lookup(std::string_view host, std::vector<std::string> servers) {
  namespace dns = quorvi::net::dns_lookup;
  quorvi::Runtime runtime;
  auto found = runtime.block_on(dns::lookup(runtime, std::string(host), std::move(servers)));
  if (!found) return fail(found.error());
  // Both arrays exist from the start, so a host with only IPv4 addresses still prints "ipv6" as
  // [].
  json out{{"ipv4", json::array()}, {"ipv6", json::array()}};
  for (const auto& a : found->ipv4) out["ipv4"].push_back(a.to_string());
  for (const auto& a : found->ipv6) out["ipv6"].push_back(a.to_string());
  return out;
}

// Name and argument count are tested together, so a known command with a wrong count matches no
// branch and ends at the usage error, as "setting-set theme" does with n = 1.
Result<json> run(const std::vector<std::string_view>& args) {
  namespace storage = quorvi::storage;
  namespace resources = quorvi::storage::resources;
  if (args.empty()) return fail(kUsage);
  const std::string_view cmd = args[0];
  const std::size_t n = args.size() - 1;
  // Argument 0 is the word after the command, args[1]. There is no range check, so each use must
  // stand behind a test of n.
  auto arg = [&](std::size_t i) { return args[i + 1]; };

  if (cmd == "start" && n == 0) {
    auto db = quorvi::storage::startup::run_start_routine();
    if (!db) return fail(db.error());
    return json{{"database", quorvi::base::fs_util::path_string(*db)}};
  }
  if (cmd == "setting-get" && (n == 1 || n == 2)) {
    // Null stands in when no default is given. A given default must itself be JSON: "dark" needs
    // its double quotes to reach the parser, a bare dark is refused.
    json fallback = nullptr;
    if (n == 2) {
      auto d = parse_json(arg(1));
      if (!d) return d;
      fallback = std::move(*d);
    }
    return storage::setting(arg(0), fallback);
  }
  if (cmd == "setting-set" && n == 2) {
    auto v = parse_json(arg(1));
    if (!v) return v;
    return void_to_json(storage::set_setting(arg(0), *v));
  }
  if (cmd == "settings-write" && n == 1) {
    auto v = parse_json(arg(0));
    if (!v) return v;
    return void_to_json(storage::write_settings(*v));
  }
  if (cmd == "encrypt" && n == 1) return as_json(storage::encrypt_text(arg(0)));
  if (cmd == "decrypt" && n == 1) {
    auto r = storage::decrypt_text_with_status(arg(0));
    if (!r) return fail(r.error());
    return json{{"legacy", r->legacy}, {"text", std::move(r->text)}};
  }
  if (cmd == "sync-data" && n == 0) return void_to_json(storage::resources::sync_bundled_mihomo_data());
  if (cmd == "resource-status" && n == 0) {
    // The core builds supply the real executable lookup; this tool has none.
    return storage::resources::core_resource_status(
        []() -> Result<std::filesystem::path> { return fail("core executable lookup is not part of this tool"); });
  }
  if (cmd == "find-tool" && n == 1) {
    auto r = storage::resources::find_tool_path(arg(0));
    if (!r) return fail(r.error());
    // Two levels are told apart: a failed search is an error, a search that found nothing prints
    // null.
    return *r ? json(quorvi::base::fs_util::path_string(**r)) : json(nullptr);
  }
  if (cmd == "core-log-path" && n == 0) return path_to_json(storage::resources::core_log_path());
  if (cmd == "bridge-names" && n == 0) return bridge_names();
  // The name servers start after the command and the host. With n = 1 the range is empty and the
  // lookup gets an empty list.
  if (cmd == "dns-lookup" && n >= 1) return dns_lookup(arg(0), std::vector<std::string>(args.begin() + 2, args.end()));
  if (cmd == "remove-legacy-autostart" && n == 0)
    return json(quorvi::storage::legacy_migration::remove_legacy_autostart());
  return fail(kUsage);
}

}  // namespace

int main(int argc, char** argv) {
  // The views point into argv, which lives as long as the program.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto result = run(args);
  if (!result) {
    std::string text = result.error();
    // The usage text already ends in a newline and gets no second one; an empty error still prints
    // a line.
    if (text.empty() || text.back() != '\n') text += '\n';
    std::fputs(text.c_str(), stderr);
    return 1;
  }
  std::string out = quorvi::base::json_text::dump(*result);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
