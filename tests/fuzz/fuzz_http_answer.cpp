// The core's HTTP answer on its Unix socket (status line, headers, a length-delimited,
// chunked or connection-ended body), as the controller's reader and the shared HTTP
// reader take it in. The first byte picks the sizes of the pieces the answer arrives in,
// as reads of a socket would cut it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/unix_http.hpp"
#include "controller/mihomo_local_socket.hpp"

namespace {

namespace local = quorvi::controller::mihomo_local_socket;
namespace unix_http = quorvi::base::unix_http;

std::size_t piece_size(std::uint8_t pick) { return pick == 0 ? 1 : static_cast<std::size_t>(pick) * 7; }

void read_controller_answer(std::string_view bytes, std::size_t piece) {
  local::ResponseReader reader;
  bool done = false;
  bool failed = false;
  while (!bytes.empty() && !done) {
    const std::string_view part = bytes.substr(0, std::min(piece, bytes.size()));
    bytes.remove_prefix(part.size());
    auto complete = reader.append(part);
    if (!complete) {
      failed = true;
      break;
    }
    done = *complete;
  }
  if (failed) return;
  if (!done && !reader.end_of_stream()) return;
  (void)reader.finish();
}

void read_shared_answer(std::string_view bytes, std::size_t piece) {
  unix_http::Reply reply(1 << 20);
  bool done = false;
  while (!bytes.empty() && !done) {
    const auto room = reply.prepare();
    const std::size_t n = std::min({piece, bytes.size(), room.size()});
    std::memcpy(room.data(), bytes.data(), n);
    bytes.remove_prefix(n);
    auto complete = reply.commit(n);
    if (!complete) return;
    done = *complete;
  }
  if (!done && !reply.end_of_stream()) return;
  auto message = reply.take();
  (void)message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = piece_size(data[0]);
  const std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  read_controller_answer(answer, piece);
  read_controller_answer(answer, answer.size() + 1);
  read_shared_answer(answer, piece);

  const auto head_end = answer.find("\r\n\r\n");
  const std::string_view head = answer.substr(0, head_end);
  (void)local::parse_status(head);
  (void)local::parse_content_length(head);
  if (local::has_chunked_transfer_encoding(head) && head_end != std::string_view::npos) {
    (void)local::decode_chunked_body(answer.substr(head_end + 4));
  }
  return 0;
}
