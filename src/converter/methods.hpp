#pragma once
// The converter's compat methods: each operation under a dotted name
// ("converter.getSettings") and a colon name ("converter:get-settings"), matched byte
// for byte. The router hands every "converter."/"converter:" name here.
//
// Argument forms: a *request object* is the first argument (an empty object when
// there is none; a non-object behaves as one without keys); a *text argument* is the
// first argument when it is a JSON text. Replies go through the converter's `success`
// helper; expected refusals answer `success` false with `error` (or `errorMessage` for
// conversions), other failures are failed calls with their texts.
//
// Downloads (fetchUrl, the address of addToConfig, the source address of a creation):
// GET, 30 s overall, redirects followed, at most 16 MiB of body (more fails the call
// with "订阅文件超过 16 MiB，请检查下载地址"), a status outside 200..299 answers
// {error: "HTTP {code}", status, success: false}. fetchUrl and addToConfig send the
// converter's User-Agent; the creation download sends none of its own.
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/compat.hpp"
#include "base/result.hpp"
#include "app/state.hpp"

namespace quorvi::converter {

inline constexpr std::size_t kDownloadLimit = 16u << 20;
inline constexpr std::string_view kDownloadTooLarge = "订阅文件超过 16 MiB，请检查下载地址";

// Runs one method to completion on the calling thread (files, database, downloads,
// the server's start and stop: call it from the blocking pool). Unknown names fail
// with "Unsupported converter method: {}".
Result<nlohmann::json> dispatch_compat_call(App& app, std::string_view method, const nlohmann::json& args);

// createSubscription: starts the server, reads or downloads the source, converts it,
// stores the record and answers {id, outputProxyCount, port, success, url}. A failed
// conversion or a refused download is answered as it is, and nothing is stored.
Result<nlohmann::json> converter_create_subscription(App& app, const nlohmann::json& request);

namespace methods {
// The family's method table (each method runs on the blocking pool).
const app::compat::FamilyTable& family();
}  // namespace methods

}  // namespace quorvi::converter
