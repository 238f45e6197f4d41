// An iperf3 peer's control messages: the session parameters a client sends and the
// results either side sends.
#include <cstdint>
#include <string_view>

#include "base/json_text.hpp"
#include "throughput/iperf/engine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace engine = quorvi::throughput::iperf::engine;
  const auto message = quorvi::base::json_text::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (message.is_discarded()) return 0;
  (void)engine::read_session_options(message);
  (void)engine::parse_reports(message);
  return 0;
}
