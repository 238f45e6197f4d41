// model-roundtrip RECORD < body.json
// Reads one controller reply body as RECORD and prints the record as written for the
// pages, or "error: TEXT" and exit status 1.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "plugin/models/records.hpp"

namespace {

using namespace quorvi::plugin::models;

template <class T>
int roundtrip(const std::string& body) {
  auto record = read_json<T>(body);
  if (!record) {
    std::cout << "error: " << record.error() << '\n';
    return 1;
  }
  if constexpr (std::is_same_v<T, ErrorResponse>) {
    std::string out;
    quorvi::base::json_text::append_string(out, record->message);
    std::cout << out << '\n';
  } else {
    std::cout << write_json(*record) << '\n';
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: model-roundtrip RECORD < body.json\n";
    return 2;
  }
  std::ios::sync_with_stdio(false);
  const std::string body{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  const std::string_view name = argv[1];
#define QUORVI_ROUNDTRIP(T) \
  if (name == #T) return roundtrip<T>(body);
  QUORVI_MODEL_RECORDS(QUORVI_ROUNDTRIP)
  QUORVI_ROUNDTRIP(ErrorResponse)
#undef QUORVI_ROUNDTRIP
  std::cerr << "model-roundtrip: unknown record " << name << '\n';
  return 2;
}
