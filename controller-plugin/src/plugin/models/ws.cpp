/*
 * Sends messages through a shared sink, keeps a table of writers by connection id, and makes
 * random WebSocket keys. The table methods take the write lock first and hold it while they touch
 * the table. Writers that are replaced, refused or removed go back to the caller, who decides when
 * they are destroyed; `send` does not use the table or its lock.
 */
#include "plugin/models/ws.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>

namespace quorvi::plugin::models {

boost::asio::awaitable<PluginResult<void>> WebSocketWriter::send(WebSocketMessage message) {
  std::shared_ptr<Sink> sink = sink_;  // the sink outlives a writer dropped mid-send
  auto sent = co_await sink->send(std::move(message));
  if (!sent) co_return std::unexpected(Error::websocket(std::move(sent.error())));
  co_return PluginResult<void>{};
}

boost::asio::awaitable<std::optional<WebSocketWriter>> ConnectionManager::insert(std::uint32_t id,
                                                                                 WebSocketWriter writer) {
  auto guard = co_await lock_.write();
  std::optional<WebSocketWriter> old;
  if (auto it = writers_.find(id); it != writers_.end()) {
    // Moved out before the assignment below, which would otherwise destroy the previous writer
    // under the lock.
    old.emplace(std::move(it->second));
    it->second = std::move(writer);
  } else {
    writers_.emplace(id, std::move(writer));
  }
  co_return old;
}

boost::asio::awaitable<std::optional<WebSocketWriter>> ConnectionManager::insert_if_absent(std::uint32_t id,
                                                                                           WebSocketWriter writer) {
  auto guard = co_await lock_.write();
  std::optional<WebSocketWriter> refused;
  // The result is the caller's own writer handed back, so an empty one means it was stored; in
  // `insert` an empty result means the id was new.
  if (writers_.contains(id)) refused.emplace(std::move(writer));
  else
    writers_.emplace(id, std::move(writer));
  co_return refused;
}

boost::asio::awaitable<std::optional<WebSocketWriter>> ConnectionManager::remove(std::uint32_t id) {
  auto guard = co_await lock_.write();
  std::optional<WebSocketWriter> out;
  // An unknown id yields an empty node, and so an empty result.
  if (auto node = writers_.extract(id)) out.emplace(std::move(node.mapped()));
  co_return out;
}

boost::asio::awaitable<std::string> ConnectionManager::ids_text() {
  auto guard = co_await lock_.write();
  std::string out = "[";
  for (const auto& [id, writer] : writers_) {
    // Length 1 is just the bracket, so ids 3 and 7 give `[3, 7]` and an empty table gives `[]`.
    if (out.size() > 1) out += ", ";
    out += std::to_string(id);
  }
  out += ']';
  co_return out;
}

boost::asio::awaitable<std::vector<std::uint32_t>> ConnectionManager::clear() {
  auto guard = co_await lock_.write();
  std::vector<std::uint32_t> ids;
  ids.reserve(writers_.size());
  for (const auto& [id, writer] : writers_) ids.push_back(id);
  auto dropped = std::move(writers_);
  // A moved-from map has unspecified contents, so it is emptied explicitly.
  writers_.clear();
  guard.release();
  co_return ids;  // `dropped` goes here, after the lock is released
}

std::string generate_websocket_key() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // OpenSSL's generator failing is not expected; the kernel's is the same quality.
    std::size_t got = 0;
    while (got < sizeof bytes) {
      const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
      if (n > 0) got += static_cast<std::size_t>(n);
      else if (errno != EINTR)
        break;
    }
  }
  // 16 bytes encode to 24 base64 characters, and EVP_EncodeBlock adds a terminating NUL that its
  // return value leaves out.
  unsigned char text[25];
  const int n = EVP_EncodeBlock(text, bytes, sizeof bytes);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

}  // namespace quorvi::plugin::models
