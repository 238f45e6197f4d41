/*
 * Answers the converter's calls, each operation being reachable under a dotted and a colon name
 * that share one handler. A sorted table leads from the name to a small adapter, which takes the
 * first argument of the call and passes it to the settings, download, conversion, record or server
 * functions. Creating a subscription starts the server, obtains and converts the source, then
 * stores a record and returns its address; adding to the configuration can read such a record back
 * and give its text to the profile store. Refused settings, blank input and HTTP error statuses
 * are answered with `success` false, while storage and transfer failures become error results.
 */
#include "converter/methods.hpp"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "base/json_members.hpp"
#include "converter/converter.hpp"
#include "converter/nodes.hpp"
#include "converter/text.hpp"
#include "converter/server.hpp"
#include "converter/store.hpp"
#include "net/http_client.hpp"
#include "base/json_text.hpp"
#include "app/services.hpp"
#include "storage/storage.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"

namespace quorvi::converter {

using nlohmann::json;
using base::json_members::text_member;

namespace {

using app::compat::CompatCall;

// The first argument, or an empty object without one.
json request_object(const json& args) { return args.empty() ? json::object() : args[0]; }
// The same without a copy, for requests that carry a whole source text.
const json& request_ref(const json& args) {
  // Static because a reference is returned: a local object would be gone by the time the caller
  // reads it. In the other case the reference leads into `args`, which has to outlive its use.
  static const json empty = json::object();
  return args.empty() ? empty : args[0];
}

// The first argument when it is a JSON text, else `fallback`.
std::string text_argument(const json& args, std::string_view fallback = {}) {
  // A first argument of another type is not converted to text; it counts as missing.
  if (!args.empty() && args[0].is_string()) return args[0].get<std::string>();
  return std::string(fallback);
}

// The value of the first of `keys` that is present, or none.
const json* first_present(const json& object, std::initializer_list<std::string_view> keys) {
  // The order of `keys` is the order of preference, and presence alone decides. A value that is
  // blank or of the wrong type still hides the keys after it, so callers check what they receive.
  for (const auto key : keys) {
    if (const json* v = detail::member(object, key)) return v;
  }
  return nullptr;
}

// --- Settings and templates ----------------------------------------------------------

Result<json> get_settings() {
  auto settings = converter_settings();
  if (!settings) return fail(std::move(settings.error()));
  return success(json{{"settings", std::move(*settings)}});
}

// Why a settings object cannot be stored, or none. Keys may be missing (the readers
// fall back on their defaults) and further keys are kept; a present key of ours must
// hold its type, and the port one a user program may listen on.
std::optional<std::string_view> settings_refusal(const json& settings) {
  if (!settings.is_object()) return "转换设置必须是对象";
  if (const json* port = detail::member(settings, "port")) {
    // Stays 0 for a port that is not a whole number, such as "8080" or 1.5, so the range test
    // below refuses wrong types with the same message as wrong values.
    std::int64_t n = 0;
    if (port->is_number_unsigned()) {
      // Larger values are replaced by 65536, one past the limit, before the change to a signed
      // type, where a number of 2^63 or more would turn negative.
      n = port->get<std::uint64_t>() > 65535 ? 65536 : static_cast<std::int64_t>(port->get<std::uint64_t>());
    } else if (port->is_number_integer()) {
      n = port->get<std::int64_t>();
    }
    const bool in_range = n >= kMinSettingsPort && n <= 65535;
    if (!in_range) return kPortOutOfRange;
  }
  if (const json* auto_start = detail::member(settings, "autoStart"); auto_start && !auto_start->is_boolean()) {
    return "autoStart 必须是布尔值";
  }
  if (const json* agent = detail::member(settings, "userAgent"); agent && !agent->is_string()) {
    return "userAgent 必须是文本";
  }
  return std::nullopt;
}

Result<json> save_settings(const json& args) {
  const json settings = request_object(args);
  if (auto refused = settings_refusal(settings)) return json{{"error", *refused}, {"success", false}};
  // The object is passed on as given: it is not merged here with the stored settings, and no
  // defaults are filled in. A call without an argument arrives here as an empty object, which
  // passes the check because no key is required.
  if (auto r = storage::set_setting(kSettingsKey, settings); !r) return fail(std::move(r.error()));
  return success(json::object());
}

// --- Subscriptions -------------------------------------------------------------------

Result<json> list_subscriptions() {
  auto dir = converter_subscription_dir();
  if (!dir) return fail(std::move(dir.error()));
  auto port = converter_port();
  if (!port) return fail(std::move(port.error()));
  return success(json{{"subscriptions", converter_list_from_dir(*dir, *port)}});
}

// --- Downloads -----------------------------------------------------------------------

// A downloaded text, or the reply that answers a status outside 200..299.
struct Fetched {
  std::string text;
  // When set, this is the finished reply and `text` is empty. Callers have to test it before they
  // use the text, or a refused address would look like an empty download.
  std::optional<json> refusal;
};

constexpr int kMaxRedirects = 10;
constexpr auto kDownloadTime = std::chrono::seconds(30);

// Has three outcomes: an error when the transfer fails or the body exceeds the limit, a `refusal`
// for a status outside 200..299, and otherwise the text. Without `user_agent` no such header is
// set here.
Result<Fetched> download(const std::string& url, const std::optional<std::string>& user_agent) {
  net::http_client::Request request;
  request.url = url;
  request.max_redirects = kMaxRedirects;
  request.timeout = kDownloadTime;
  request.body_limit = kDownloadLimit;
  if (user_agent) request.headers = {{"User-Agent", *user_agent}};
  // A refused address is answered by its status alone: its body is not read.
  request.on_head = [](const net::http_client::ResponseHead& head) { return head.status >= 200 && head.status <= 299; };
  auto outcome = net::http_client::perform(request);
  if (!outcome) {
    // The size limit is the one failure with a text of its own; the others pass on the client's
    // message.
    if (outcome.error().kind == net::http_client::ErrorKind::too_large) return fail(std::string(kDownloadTooLarge));
    return fail(std::move(outcome.error().message));
  }
  // The status has to be tested again, because `on_head` decides just whether the body is read.
  if (outcome->status < 200 || outcome->status > 299) {
    return Fetched{
        {}, json{{"error", format_text("HTTP {}", outcome->status)}, {"status", outcome->status}, {"success", false}}};
  }
  // The text ends up in JSON replies and records, and nlohmann::json by default throws when it
  // serialises invalid UTF-8. The bytes are therefore converted before they go further.
  return Fetched{base::json_text::lossy_utf8(outcome->body), std::nullopt};
}

// A download with the User-Agent of the converter's settings.
Result<Fetched> download_as_converter(const std::string& url) {
  // The settings are read for each download, so a changed User-Agent applies from the next one on.
  auto settings = converter_settings();
  if (!settings) return fail(std::move(settings.error()));
  return download(url, converter_user_agent(*settings));
}

Result<json> fetch_url(const json& args) {
  const std::string given = text_argument(args);
  // A view into `given`, which must stay alive until `address` is built. A missing or non-text
  // argument becomes an empty text and gets the same reply as a blank one.
  const std::string_view trimmed = detail::trim(given);
  if (trimmed.empty()) return json{{"error", "URL 不能为空"}, {"success", false}};
  // A bare host name, with or without a path, is requested over HTTPS.
  const std::string address = trimmed.starts_with("http://") || trimmed.starts_with("https://")
                                  ? std::string(trimmed)
                                  : format_text("https://{}", trimmed);
  auto fetched = download_as_converter(address);
  if (!fetched) return fail(std::move(fetched.error()));
  if (fetched->refusal) return std::move(*fetched->refusal);
  return success(json{{"content", std::move(fetched->text)}});
}

// The source of a creation: its text, or the download of its address.
Result<Fetched> converter_source_content(const json& request) {
  // Text takes precedence over an address. A blank or non-text value falls through to the address,
  // and with neither the result is an empty text, which is left for the conversion to judge.
  const json* given = first_present(request, {"sourceContent", "content", "input"});
  if (given != nullptr && given->is_string() && !detail::is_blank(given->get_ref<const std::string&>())) {
    return Fetched{given->get<std::string>(), std::nullopt};
  }
  const json* address = first_present(request, {"sourceUrl", "url"});
  if (address != nullptr && address->is_string() && !detail::is_blank(address->get_ref<const std::string&>())) {
    // Unlike `download_as_converter`, this passes no User-Agent from the settings, and the address
    // is used as given, without trimming or adding a scheme.
    return download(address->get<std::string>(), std::nullopt);
  }
  return Fetched{};
}

// addToConfig: a converted text (given, stored under a loopback address, or
// downloaded) saved as a new profile.
Result<json> add_to_config(App& app, const json& request) {
  const std::string name = text_member(request, "name").value_or("Converted");
  const std::optional<std::string> url = text_member(request, "url");
  std::string content;
  // Given text wins over `url`, so nothing is read or downloaded then, but the address is still
  // handed to the profile store below.
  if (auto given = text_member(request, "content")) {
    content = std::move(*given);
  } else if (url) {
    if (auto id = converter_local_id_from_url(*url)) {
      // A record of this store: read from disk, whatever host the address names.
      auto file = converter_subscription_file(*id);
      if (!file) return fail(std::move(file.error()));
      auto record = converter_read_subscription(*file);
      if (!record) return fail("订阅转换结果不存在");
      // A record without a text here gives an empty string, which the blank check below answers.
      content = proxy_str(*record, "content").value_or("");
    } else {
      auto fetched = download_as_converter(*url);
      if (!fetched) return fail(std::move(fetched.error()));
      if (fetched->refusal) return std::move(*fetched->refusal);
      content = std::move(fetched->text);
    }
  }
  // One check covers the three sources as well as a request that names none of them.
  if (detail::is_blank(content)) return json{{"error", "转换结果为空，无法添加到配置"}, {"success", false}};
  // The profile store is reached through a slot in the app's services. It has to be filled before
  // this call can work; an empty one is reported instead of called.
  const auto& save = services(app).profiles.save_subscription;
  if (!save) return fail("the profile store is not wired");
  auto saved = save(url, content, name);
  // The store can return a reply without having saved, so a result alone is not enough: the tray
  // is refreshed when `success` is exactly true. The reply is returned unchanged either way.
  if (saved && saved->value("success", json()) == true) services(app).refresh_tray(app, "saveSubscription");
  return saved;
}

}  // namespace

// The order of the steps matters. Control characters are refused before anything is started; the
// server comes next, and its port is read for the address in the reply; the record is written
// last, so a failed download or conversion leaves none behind. The server is not stopped again
// when a later step fails.
Result<json> converter_create_subscription(App& app, const json& request) {
  // The id names the record's file and the name its download's file name.
  if (auto id = text_member(request, "id"); id && base::text_util::has_control_char(*id)) {
    return json{{"error", kIdHasControl}, {"success", false}};
  }
  if (auto name = text_member(request, "name"); name && base::text_util::has_control_char(*name)) {
    return json{{"error", "订阅名称不能包含控制字符"}, {"success", false}};
  }
  if (auto started = converter_start_server(app); !started) return fail(std::move(started.error()));
  auto port = converter_port();
  if (!port) return fail(std::move(port.error()));

  const std::optional<std::string> given_id = text_member(request, "id");
  const std::string name = text_member(request, "name").value_or("Converted");
  // The default is settled here instead of being left to the conversion, because the record stores
  // the target as well.
  const std::string target = text_member(request, "targetFormat").value_or("clash-meta");

  auto source = converter_source_content(request);
  if (!source) return fail(std::move(source.error()));
  if (source->refusal) return std::move(*source->refusal);

  std::optional<json> options;
  if (const json* o = detail::member(request, "options")) options = *o;
  json payload = converter_conversion_payload(source->text, target, text_member(request, "filterRegex"), options,
                                              text_member(request, "templateId"));
  // A failed conversion is returned in its own form, with `errorMessage` and the counts. An absent
  // `success` reads as null and counts as failure too.
  if (payload.value("success", json()) != true) return payload;

  json* output = nullptr;
  // Points into `payload`, which must not be changed until the text has been moved into the
  // record.
  if (auto it = payload.find("output"); it != payload.end()) output = &*it;
  const json* count_value = detail::member(payload, "outputProxyCount");
  const std::uint64_t count =
      count_value != nullptr && count_value->is_number_unsigned() ? count_value->get<std::uint64_t>() : 0;
  // Keeps the request's value whatever its type; the fallback is for absent keys alone, so an
  // explicit null `options` is stored as null and not as an empty object.
  const auto copied = [&](std::string_view key, json absent) {
    const json* v = detail::member(request, key);
    return v != nullptr ? *v : absent;
  };

  const std::uint64_t now = converter_now_ms();
  // In the record `content` is the converted text, although the same key in the request may carry
  // the source.
  json record = json::object();
  // The converted text is large for a long list and the payload is not used again.
  record["content"] = output != nullptr && output->is_string() ? std::move(*output) : json(source->text);
  record["filterRegex"] = copied("filterRegex", nullptr);
  record["lastUpdate"] = now;
  record["name"] = name;
  record["options"] = copied("options", json::object());
  record["proxyCount"] = count;
  record["sourceUrl"] = copied("sourceUrl", nullptr);
  record["targetFormat"] = target;
  record["templateId"] = copied("templateId", nullptr);

  std::string id;
  if (given_id) {
    // A given id is used as it is. In the other branch the writer may settle on a different id
    // than the one proposed, so `id` comes from its result, and the address in the reply is built
    // after that.
    id = *given_id;
    record["id"] = id;
    if (auto w = converter_write_subscription(id, record); !w) return fail(std::move(w.error()));
  } else {
    // Two creations in one millisecond get "sub_{ms}" and "sub_{ms}_2".
    auto written = converter_write_new_subscription(format_text("sub_{}", now), std::move(record));
    if (!written) return fail(std::move(written.error()));
    id = std::move(*written);
  }
  return success(
      json{{"id", id}, {"outputProxyCount", count}, {"port", *port}, {"url", converter_public_url(*port, id)}});
}

namespace {

// This and the next method share one function and differ in whether `templateId` is read. The
// request is passed by reference because it may carry a long source text.
Result<json> convert(CompatCall& c) { return converter_convert_request(request_ref(c.args), false); }
Result<json> convert_with_template(CompatCall& c) { return converter_convert_request(request_ref(c.args), true); }
Result<json> parse_proxies(CompatCall& c) { return parse_proxy_names(text_argument(c.args)); }
Result<json> fetch_url_method(CompatCall& c) { return fetch_url(c.args); }
Result<json> create_subscription(CompatCall& c) { return converter_create_subscription(c.app, request_ref(c.args)); }
Result<json> list_subscriptions_method(CompatCall&) { return list_subscriptions(); }
Result<json> delete_subscription(CompatCall& c) {
  // A missing or non-text id is passed on as an empty text.
  auto r = converter_delete_subscription(text_argument(c.args));
  if (!r) return fail(std::move(r.error()));
  return std::move(*r);
}
Result<json> add_to_config_method(CompatCall& c) { return add_to_config(c.app, request_object(c.args)); }
Result<json> get_templates(CompatCall&) { return success(json{{"templates", converter_templates()}}); }
Result<json> get_template(CompatCall& c) {
  // Without an id the "mihomo-default" template is returned. An unknown id is still answered with
  // `success` true, its name being the id itself.
  return success(json{{"template", converter_template(text_argument(c.args, "mihomo-default"))}});
}
Result<json> get_settings_method(CompatCall&) { return get_settings(); }
Result<json> save_settings_method(CompatCall& c) { return save_settings(c.args); }
Result<json> start_server(CompatCall& c) { return converter_start_server(c.app); }
Result<json> stop_server(CompatCall& c) { return converter_stop_server(c.app); }
Result<json> server_status(CompatCall& c) { return converter_server_status(c.app); }

// Every operation under its dotted name and its colon name.
constexpr app::compat::SyncMethod kSyncMethods[] = {
    {"converter.addToConfig", add_to_config_method},
    {"converter.convert", convert},
    {"converter.convertWithTemplate", convert_with_template},
    {"converter.createSubscription", create_subscription},
    {"converter.deleteSubscription", delete_subscription},
    {"converter.fetchUrl", fetch_url_method},
    {"converter.getSettings", get_settings_method},
    {"converter.getTemplate", get_template},
    {"converter.getTemplates", get_templates},
    {"converter.listSubscriptions", list_subscriptions_method},
    {"converter.parseProxies", parse_proxies},
    {"converter.saveSettings", save_settings_method},
    {"converter.serverStatus", server_status},
    {"converter.startServer", start_server},
    {"converter.stopServer", stop_server},
    {"converter:add-to-config", add_to_config_method},
    {"converter:convert", convert},
    {"converter:convert-with-template", convert_with_template},
    {"converter:create-subscription", create_subscription},
    {"converter:delete-subscription", delete_subscription},
    {"converter:fetch-url", fetch_url_method},
    {"converter:get-settings", get_settings_method},
    {"converter:get-template", get_template},
    {"converter:get-templates", get_templates},
    {"converter:list-subscriptions", list_subscriptions_method},
    {"converter:parse-proxies", parse_proxies},
    {"converter:save-settings", save_settings_method},
    {"converter:server-status", server_status},
    {"converter:start-server", start_server},
    {"converter:stop-server", stop_server},
};
// A row in the wrong place stops the build. "." sorts before ":" in ASCII, so the dotted names
// form the first half, and a name comes before its own extensions: "converter:convert", then
// "converter:convert-with-template".
static_assert(app::compat::sorted_by_name(kSyncMethods));

// Derived from the same table that `dispatch_compat_call` uses, so a new method is entered once
// for both routes.
constexpr auto kMethods = app::compat::blocking_methods<kSyncMethods>();
constexpr std::string_view kPrefixes[] = {"converter.", "converter:"};
constexpr app::compat::FamilyTable kFamily{"converter", kMethods, kPrefixes, "Unsupported converter method: "};

}  // namespace

// Builds the call itself and looks the name up in `kSyncMethods`, without going through `kFamily`.
// The text for unknown methods is repeated here and in `kFamily`; keep the two alike.
Result<json> dispatch_compat_call(App& app, std::string_view method, const json& args) {
  CompatCall call{app, app_state(app), "main", std::string(method), args};
  return app::compat::run_sync(kSyncMethods, call, "Unsupported converter method: ");
}

// The table is a constant with static storage, so the reference stays valid for the life of the
// program.
const app::compat::FamilyTable& methods::family() { return kFamily; }

}  // namespace quorvi::converter
