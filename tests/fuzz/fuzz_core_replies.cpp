// The core's reply bodies read as the controller's records; the first byte picks the
// record.
#include <cstdint>
#include <string_view>

#include "plugin/models/records.hpp"

namespace {

using namespace quorvi::plugin::models;

template <class T>
void read_and_write(std::string_view text) {
  if (auto record = read_json<T>(text)) (void)write_json(*record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using Reader = void (*)(std::string_view);
  static constexpr Reader kReaders[] = {
#define QUORVI_FUZZ_READER(T) &read_and_write<T>,
      QUORVI_MODEL_RECORDS(QUORVI_FUZZ_READER)
#undef QUORVI_FUZZ_READER
  };
  kReaders[data[0] % std::size(kReaders)](text);
  (void)read_json<ErrorResponse>(text);
  return 0;
}
