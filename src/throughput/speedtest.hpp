#pragma once
// The internet speed test: latency, jitter, download and upload against one of three
// public speed-test services (Cloudflare, Apple, Speedtest), directly or through the
// core's mixed port. One test runs at a time in the process; the page starts it,
// polls its status record and may cancel it (the `speedtest` compat family, no events).
//
// Threads: the run is a task on the runtime that only waits, ticks and updates the
// record; the transfers block (libcurl), so the document fetches and probes go to the
// blocking pool, and each load stream is a loop of requests on a blocking-pool thread
// that ends at the phase's end (or, should the run task vanish at shutdown, once its
// ticks stop).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/compat.hpp"

namespace quorvi::throughput::speedtest {

// The addresses of one test server and what the page shows of it.
struct Target {
  std::string latency_url;
  std::string download_url;
  std::string upload_url;
  nlohmann::json server;
};

// The value of `key` in a trace document: the first line starting with "key=" decides,
// trimmed; empty when there is none (or its value is empty).
std::string parse_trace(std::string_view document, std::string_view key);
std::optional<Target> cloudflare_target(std::string_view base, std::string_view trace);
std::optional<Target> apple_target(const nlohmann::json& config);
std::optional<Target> speedtest_target(const nlohmann::json& entry);

double median(std::vector<double> samples);
// Mean absolute difference of successive samples, in the order taken.
double jitter(const std::vector<double>& samples);

struct Sample {
  double seconds = 0;
  std::uint64_t bytes = 0;
};
// Bits per second over about the last second of `samples` (the last is "now").
double live_speed(const std::vector<Sample>& samples);
// Bits per second of a whole phase, leaving out its first fifth.
double phase_result(const std::vector<Sample>& samples);

// The 4 MiB upload body: xorshift64 words from the golden-ratio constant, little-endian.
std::string_view upload_payload();

// Appends one live-speed value to a series, dropping the oldest once the series is full.
void push_series(nlohmann::json& list, double value);

// The download phase alone, exactly as a test runs it (`streams` request loops on `url`
// for `seconds`, direct): its bits per second, 0 when nothing arrived. For measuring the
// phase against other HTTP clients.
Task<double> download_rate(Runtime& runtime, std::string url, unsigned streams, unsigned seconds);

const app::compat::FamilyTable& family();

}  // namespace quorvi::throughput::speedtest
