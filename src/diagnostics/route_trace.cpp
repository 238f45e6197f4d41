/*
 * Finds the IPv4 address to trace from, turns typed text into an IPv4 target, and measures one hop
 * at a time by running `ping` with a chosen TTL. Commands go through one bounded runner; parsers
 * then turn the text of `ip` into a device and its address, and the text of `ping` into attempts
 * that a tally sums up as the hop reply. The three compat calls share no state: the caller passes
 * source and target back with each hop request, where both are checked again.
 */
#include "diagnostics/route_trace.hpp"

// Asio's awaitable frames trip a false -Wmismatched-new-delete in g++ 12.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/started.hpp"
#include "base/process.hpp"
#include "base/json_text.hpp"
#include "base/text_util.hpp"
#include "net/dns_lookup.hpp"
#include "net/endpoints.hpp"

namespace quorvi::diagnostics::route_trace {

using nlohmann::json;
namespace process = base::process;

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  const std::string s(text);
  in_addr raw{};
  if (::inet_pton(AF_INET, s.c_str(), &raw) != 1) return std::nullopt;
  return Ipv4(ntohl(raw.s_addr));
}

bool usable_probe_address(const Ipv4& address) {
  const auto b = address.to_bytes();
  if (b[0] < 1 || b[0] > 223 || b[0] == 127) return false;
  return !(b[0] == 198 && (b[1] == 18 || b[1] == 19));
}

bool usable_source(const Ipv4& address) { return !address.is_unspecified() && address.to_bytes()[0] != 127; }

bool valid_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label covers "a..b", a leading dot and a trailing one; `resolve_target` strips
    // trailing dots before it asks. Only the last label, the one with no dot after it, can end the
    // loop with true.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::expected<std::string, CommandFailure> bounded_output(const std::vector<std::string>& argv,
                                                          std::chrono::milliseconds limit,
                                                          const std::vector<std::string>& extra_env) {
  if (argv.empty()) return std::unexpected(CommandFailure{false, "no program to run"});
  process::Options options;
  options.search_path = true;
  options.time_limit = limit;
  // With a group of its own, the command can be killed at the limit along with whatever it
  // started.
  options.own_process_group = true;
  options.extra_env = extra_env;
  auto output = process::execute(argv, options);
  if (output) {
    // A non-zero exit still counts as output: `ping` exits that way when a router answers in place
    // of the target, which is the normal case for a middle hop. Standard error is appended so that
    // the parser can also see a refused permission.
    return base::json_text::lossy_utf8(output->out) + "\n" + base::json_text::lossy_utf8(output->err);
  }
  switch (output.error().kind) {
    // Only this case sets the flag, because `probe` counts a timeout as a lost attempt but gives
    // up on the other failures.
    case process::Failure::Kind::time_limit: return std::unexpected(CommandFailure{true, std::string(kProbeTimeout)});
    case process::Failure::Kind::start:
      return std::unexpected(CommandFailure{false, argv[0] + " could not be started: " + output.error().reason});
    case process::Failure::Kind::wait:
    case process::Failure::Kind::read: break;
  }
  return std::unexpected(CommandFailure{false, argv[0] + " could not be run: " + output.error().reason});
}

namespace {

Result<json> read_json(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

Result<std::string> run_ip(const std::vector<std::string>& argv) {
  auto output = bounded_output(argv, kIpLimit);
  // Only the text is passed on, so an `ip` command that runs past its 3 seconds surfaces as
  // "probe_timeout".
  if (!output) return fail(std::move(output.error().text));
  return std::move(*output);
}

bool tunnel_device(std::string_view dev) {
  static constexpr std::string_view kPrefixes[] = {"tun", "tap", "utun", "mihomo", "clash"};
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [&](std::string_view p) { return dev.starts_with(p); });
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

Result<std::string> default_route_device(std::string_view output) {
  auto routes = read_json(output);
  if (!routes) return fail(std::move(routes.error()));
  if (routes->is_array()) {
    for (const auto& route : *routes) {
      if (!route.is_object()) continue;
      const auto dev = route.find("dev");
      if (dev == route.end() || !dev->is_string()) continue;
      // The order of `ip` decides: with tun0 listed first and eth0 second, the result is eth0.
      // Entries of an unexpected shape are passed over instead of failing the whole lookup.
      if (!tunnel_device(dev->get_ref<const std::string&>())) return dev->get<std::string>();
    }
  }
  return fail(std::string(kNoPhysicalInterface));
}

Result<std::string> global_ipv4(std::string_view output) {
  auto links = read_json(output);
  if (!links) return fail(std::move(links.error()));
  if (links->is_array()) {
    for (const auto& link : *links) {
      if (!link.is_object()) continue;
      const auto info = link.find("addr_info");
      if (info == link.end() || !info->is_array()) continue;
      for (const auto& entry : *info) {
        if (!entry.is_object()) continue;
        const auto scope = entry.find("scope");
        const auto local = entry.find("local");
        // Comparing a JSON value of another type with a string is just false, so an odd `scope`
        // cannot throw. Addresses of link or host scope are skipped.
        if (scope != entry.end() && *scope == "global" && local != entry.end() && local->is_string()) {
          return local->get<std::string>();
        }
      }
    }
  }
  return fail(std::string(kNoPhysicalInterface));
}

Result<std::string> physical_source() {
  // Naming the main table leaves out default routes held in other tables. The device must be known
  // first, as the second command asks for the addresses of that one device.
  auto routes = run_ip({"ip", "-j", "route", "show", "default", "table", "main"});
  if (!routes) return fail(std::move(routes.error()));
  auto dev = default_route_device(*routes);
  if (!dev) return dev;
  auto addresses = run_ip({"ip", "-j", "-4", "addr", "show", "dev", *dev});
  if (!addresses) return fail(std::move(addresses.error()));
  return global_ipv4(*addresses);
}

Attempt parse_ping_output(std::string_view output, std::string_view target) {
  static const RE2 kFrom(R"re((?:from|From)\s+(?:[^\s(]+\s+\()?((?:\d{1,3}\.){3}\d{1,3}))re");
  static const RE2 kTime(R"re(time[=<]\s*([\d.]+))re");
  Attempt attempt;
  std::size_t start = 0;
  while (start <= output.size()) {
    const auto end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Moving past the size ends the loop, so a last line without a newline is still read once.
    start = end == std::string_view::npos ? output.size() + 1 : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string lower = base::text_util::ascii_lower(line);
    // Both words are needed: the closing statistics of `ping` also mention a time, but have no
    // "bytes from".
    const bool echo = contains(lower, "bytes from") && contains(lower, "time");
    const bool exceeded =
        contains(lower, "time to live exceeded") || contains(lower, "ttl expired") || contains(lower, "time exceeded");
    if (!echo && !exceeded) continue;
    const re2::StringPiece input(line.data(), line.size());
    std::string address;
    if (!RE2::PartialMatch(input, kFrom, &address) || !parse_ipv4(address)) continue;
    attempt.ip = address;
    std::string time_text;
    if (RE2::PartialMatch(input, kTime, &time_text)) {
      double value = 0;
      const auto [ptr, ec] = std::from_chars(time_text.data(), time_text.data() + time_text.size(), value);
      // The number must use up the whole match. "12.3" is taken, while "1.2.3" stops at the second
      // dot and leaves the time empty, so the tally falls back to the measured one.
      if (ec == std::errc() && ptr == time_text.data() + time_text.size()) attempt.time_ms = value;
    }
    // This compares text, so `target` has to be in the plain dotted form that `to_string` gives. A
    // time-exceeded message never counts as reaching the target, whoever sent it.
    attempt.reached = echo && address == target;
    return attempt;
  }
  attempt.permission_denied = contains(output, "Operation not permitted") || contains(output, "Permission denied");
  return attempt;
}

namespace {

// A non-negative integer member, clamped; `fallback` otherwise.
int clamped(const json& request, const char* key, std::uint64_t low, std::uint64_t high, int fallback) {
  if (!request.is_object()) return fallback;
  const auto it = request.find(key);
  if (it == request.end()) return fallback;
  std::uint64_t value = 0;
  // The JSON library keeps signed and unsigned integers apart, so both kinds are accepted.
  // Clamping before the cast keeps a huge value from overflowing `int`: a `ttl` of 5000000000
  // becomes 24, and 0 becomes 1. Fractions, strings and negative numbers give the fallback.
  if (it->is_number_unsigned()) {
    value = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    value = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else {
    return fallback;
  }
  return static_cast<int>(std::clamp(value, low, high));
}

std::optional<Ipv4> address_member(const json& request, const char* key) {
  if (!request.is_object()) return std::nullopt;
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return parse_ipv4(it->get_ref<const std::string&>());
}

}  // namespace

Result<ProbeRequest> read_probe_request(const json& args) {
  // Without a first argument the request is null, both address reads give none, and the call fails
  // as an invalid probe address. Addresses have no default; the numbers do.
  const json request = args.is_array() && !args.empty() ? args[0] : json(nullptr);
  const auto target = address_member(request, "target");
  const auto source = address_member(request, "source");
  if (!target || !source || !usable_probe_address(*target) || !usable_source(*source)) {
    return fail(std::string(kInvalidProbeAddress));
  }
  ProbeRequest out{*target, *source};
  out.ttl = clamped(request, "ttl", 1, 24, 1);
  out.count = clamped(request, "count", 1, 3, 3);
  out.timeout_ms = clamped(request, "timeoutMs", 200, 2000, 1000);
  return out;
}

void HopTally::add(const Attempt& attempt, double wall_ms) {
  if (!attempt.ip) return;
  if (!ip_) ip_ = attempt.ip;
  // The first address to answer owns the hop. If A, B and A answer three attempts, B's time is
  // left out, so `received` is 2 and the loss 33.3 percent. `reached` is still taken from any
  // answer.
  if (*attempt.ip == *ip_) times_.push_back(attempt.time_ms.value_or(wall_ms));
  reached_ = reached_ || attempt.reached;
}

json HopTally::reply(int ttl, int sent) const {
  const auto received = static_cast<int>(times_.size());
  json out{{"ttl", ttl},
           {"ip", ip_ ? json(*ip_) : json(nullptr)},
           {"sent", sent},
           {"received", received},
           {"loss", static_cast<double>(sent - received) * 100.0 / static_cast<double>(sent)},
           {"avg", nullptr},
           {"min", nullptr},
           {"max", nullptr},
           {"reached", reached_}};
  if (!times_.empty()) {
    double sum = 0;
    for (double t : times_) sum += t;
    out["avg"] = sum / static_cast<double>(times_.size());
    out["min"] = *std::min_element(times_.begin(), times_.end());
    out["max"] = *std::max_element(times_.begin(), times_.end());
  }
  return out;
}

Result<json> probe(const ProbeRequest& request) {
  const std::string target = request.target.to_string();
  // `-W` is given in whole seconds, rounded up: 200 ms gives 1, 1001 ms gives 2. The finer bound
  // is the process limit below, so a 200 ms request is cut off after 700 ms, before the wait of
  // `ping` itself ends. `-n` keeps reverse name lookups out of the run.
  const std::vector<std::string> argv = {"ping", "-n",
                                         "-c",   "1",
                                         "-t",   std::to_string(request.ttl),
                                         "-W",   std::to_string((request.timeout_ms + 999) / 1000),
                                         "-I",   request.source.to_string(),
                                         target};
  // The parser looks for English phrases, so the locale is fixed for the command.
  const std::vector<std::string> env = {"LC_ALL=C"};
  const std::chrono::milliseconds limit(request.timeout_ms + 500);
  HopTally tally;
  for (int i = 0; i < request.count; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto output = bounded_output(argv, limit, env);
    // This includes starting the process, so it runs above the true round trip and serves only
    // when `ping` prints no time.
    const double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (!output) {
      // The attempt adds nothing to the tally, yet the reply is given the full count as sent, so
      // it shows up as loss.
      if (output.error().timed_out) continue;  // a lost attempt
      return fail(std::move(output.error().text));
    }
    const Attempt attempt = parse_ping_output(*output, target);
    if (attempt.permission_denied) return fail(std::string(kIcmpPermission));
    tally.add(attempt, wall_ms);
  }
  return tally.reply(request.ttl, request.count);
}

namespace {

std::optional<std::string> first_usable(const std::vector<Ipv4>& addresses) {
  for (const auto& a : addresses) {
    if (usable_probe_address(a)) return a.to_string();
  }
  return std::nullopt;
}

json ip_reply(std::string ip) { return json{{"ip", std::move(ip)}}; }

}  // namespace

Task<Result<json>> resolve_target(Runtime& runtime, std::string text) {
  std::string_view name = base::text_util::trim_unicode_whitespace(text);
  while (name.ends_with('.')) name.remove_suffix(1);
  if (const auto v4 = parse_ipv4(name)) {
    if (!usable_probe_address(*v4)) co_return fail(std::string(kInvalidProbeAddress));
    co_return ip_reply(v4->to_string());
  }
  {
    const std::string s(name);
    in6_addr raw{};
    // An IPv6 literal would fail the name check on its colons; testing it here gives the page the
    // more exact code.
    if (::inet_pton(AF_INET6, s.c_str(), &raw) == 1) co_return fail(std::string(kIpv6Only));
  }
  if (!valid_host_name(name)) co_return fail(std::string(kInvalidTarget));
  const std::string host(name);

  auto system = co_await net::dns_lookup::lookup(runtime, host, {});
  // A failed system lookup and one with no usable IPv4 address both fall through to the second
  // lookup.
  if (system) {
    if (auto ip = first_usable(system->ipv4)) co_return ip_reply(std::move(*ip));
  }
  // The system resolver may be the core's (a fake address while TUN is on): public
  // resolvers over HTTPS decide then.
  std::vector<std::string> servers = {net::endpoints::address("routeTraceDoh1"),
                                      net::endpoints::address("routeTraceDoh2")};
  const Result<net::dns_lookup::LookupResult> gave_up = fail(std::string(kDnsFailed));
  app::Started<Result<net::dns_lookup::LookupResult>> fallback(
      co_await boost::asio::this_coro::executor, net::dns_lookup::lookup(runtime, host, std::move(servers)), gave_up);
  auto found = co_await fallback.get_within(kFallbackLookupLimit);
  // The outer value is empty when the time limit ran out; the inner one carries the error of a
  // lookup that did finish.
  if (!found) co_return fail(std::string(kDnsFailed));
  if (!*found) co_return fail(std::move(found->error()));
  if (auto ip = first_usable((*found)->ipv4)) co_return ip_reply(std::move(*ip));
  co_return fail(std::string((*found)->ipv6.empty() ? kDnsFailed : kIpv6Only));
}

namespace {

Result<json> prepare(app::compat::CompatCall&) {
  // Two commands of up to 3 seconds each run in here, which is why the table wraps this handler as
  // blocking.
  auto source = physical_source();
  if (!source) return fail(std::move(source.error()));
  return json{{"source", std::move(*source)}};
}

Task<Result<Reply>> probe_hop(app::compat::CompatCall& call) {
  auto request = read_probe_request(call.args);
  if (!request) co_return fail(std::move(request.error()));
  // The reference stays valid because this frame is suspended until the worker returns. With 3
  // attempts of 2000 ms plus 500 ms each, a hop can hold the worker for about 7.5 seconds.
  auto result = co_await call.app.runtime().run_blocking([&request] { return probe(*request); });
  if (!result) co_return fail(std::move(result.error()));
  co_return Reply(std::move(*result));
}

Task<Result<json>> resolve(app::compat::CompatCall& call) {
  auto text = app::compat::arg_string(call.args, 0);
  // A missing argument becomes empty text, which fails the name check and comes back as an invalid
  // target.
  co_return co_await resolve_target(call.app.runtime(), text.value_or(""));
}

constexpr app::compat::Method kMethods[] = {
    {"prepareRouteTrace", app::compat::blocking<prepare>},
    {"probeHop", probe_hop},
    {"resolveRouteTarget", app::compat::value<resolve>},
};
static_assert(app::compat::sorted_by_name(kMethods));

constexpr app::compat::FamilyTable kFamily{"route_trace", kMethods};

}  // namespace

const app::compat::FamilyTable& family() { return kFamily; }

}  // namespace quorvi::diagnostics::route_trace
