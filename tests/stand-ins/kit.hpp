#pragma once
// The small toolkit the test stand-ins share (the fake core and the HTTP(S) stand-in):
// a JSON-lines event log, blocking sockets with timeouts, an HTTP/1.1 request reader,
// scripted replies and route tables with answer sequences. One thread per connection:
// these are test tools, and plain blocking code keeps their timing easy to reason about.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin {

using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// ---- event log: one JSON object per line, written with a single write() on an
// O_APPEND descriptor, so lines of several threads and processes never interleave.
void log_open(const std::string& path);  // an empty path turns the log off
bool log_enabled();
void log_event(json event);                   // adds "pid" and "ms" (Unix milliseconds)
std::string to_json_text(const json& value);  // compact; invalid UTF-8 becomes U+FFFD

long long now_ms();
void sleep_ms(long long ms);
std::string lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
std::string percent_decode(std::string_view text);
std::string replace_all(std::string text, std::string_view from, std::string_view to);
const char* reason_phrase(int status);

// ---- sockets
int listen_tcp(const std::string& host, int port, std::string* error);
int listen_unix(const std::string& path, std::string* error);  // replaces a stale file at the path
int bound_port(int fd);
int connect_tcp(const std::string& host, int port, int timeout_ms, std::string* error);

// A connected byte stream (plain socket here; the HTTP stand-in adds TLS).
class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  virtual ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Bytes read (> 0), 0 at end of stream, < 0 on error.
  virtual long read_some(char* buf, size_t size);
  virtual bool write_all(std::string_view data);
  // True when data (or end of stream) is ready within the time; a negative time waits forever.
  virtual bool readable(int timeout_ms);
  void shutdown_write();
  int fd() const { return fd_; }

 protected:
  int fd_;
};

// Waits until the peer closes (reading and dropping whatever it sends): the "hold" answer.
void hold_until_closed(Stream& stream);

// ---- HTTP/1.1 requests
struct Request {
  std::string raw_head;  // request line and headers up to and including the blank line, as received
  std::string method, target, path, query, version;
  Headers headers;
  std::string body;
  bool absolute_form = false;
  bool keep_alive = true;
  const std::string* header(std::string_view name) const;  // first value, name case-insensitive
  json to_log() const;
};

enum class ReadResult { request, closed, timeout, malformed };

// Reads one request; bytes after it stay in `buffer` for the next call. `idle_timeout_ms`
// bounds the wait for the first byte (negative: no bound).
ReadResult read_request(Stream& stream, std::string& buffer, Request& out, int idle_timeout_ms);

// ---- scripted replies (the answer language both stand-ins share; see tests/fake-core/README.md)
enum class After { keep, close, hold };

// Strings of a reply may carry "{name}" placeholders filled from these values.
using Vars = std::map<std::string, std::string>;

After play_reply(Stream& stream, const json& spec, const Request& request, const Vars& vars = {});

// Routes: match a request by method and path, hand out the route's answers in order.
class RouteTable {
 public:
  void load(const json& routes);  // array of route objects; resets every sequence
  // The reply for this request, or nothing when no route takes it.
  std::optional<json> pick(const Request& request);

 private:
  struct Route {
    json spec;
    size_t next = 0;
  };
  std::mutex mutex_;
  std::vector<Route> routes_;
};

// A JSON file read again whenever it changes on disk (tests rewrite it atomically).
class WatchedJson {
 public:
  explicit WatchedJson(std::filesystem::path path) : path_(std::move(path)) {}
  // Re-reads the file when its identity, size or time changed; true when it did.
  // A file that is missing or not a JSON object or array counts as an empty object.
  bool refresh(json& value);

 private:
  std::filesystem::path path_;
  bool loaded_ = false;
  ino_t ino_ = 0;
  off_t size_ = -1;
  long long mtime_ns_ = -1;
};

// Generated bodies.
std::string filler(size_t size);                              // N bytes of 'x'
std::string yaml_body(size_t size, std::string_view prefix);  // valid YAML of exactly N bytes
std::string base64_decode(std::string_view text);

}  // namespace standin
