// Runs a fuzz target (its LLVMFuzzerTestOneInput) over files: each argument is a file or
// a folder of files. This is how the tests replay the seed corpus and every input that
// once crashed a target; the coverage-guided engine links its own driver instead.
// Built with every target (QUORVI_FUZZ_REPLAY), it runs the one its program name
// fuzz_<target> names (a link to it), or the one the first argument names.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

using FuzzEntry = int (*)(const std::uint8_t* data, std::size_t size);

struct FuzzTarget {
  std::string_view name;
  FuzzEntry entry;
};

}  // namespace

#ifdef QUORVI_FUZZ_REPLAY
#include "fuzz_targets.inc"
#else
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
namespace {
constexpr FuzzTarget kFuzzTargets[] = {{"", LLVMFuzzerTestOneInput}};
}  // namespace
#endif

namespace {

FuzzEntry fuzz_entry = nullptr;

int run_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "[fuzz] cannot read %s\n", path.c_str());
    return 1;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Never a null pointer, as with the fuzzing engines, also for an empty input.
  static const std::uint8_t kEmpty = 0;
  fuzz_entry(bytes.empty() ? &kEmpty : reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return 0;
}

// The target the program name or else the first argument names; the only one when the
// program holds one.
FuzzEntry pick_target(int argc, char** argv, int& first_input) {
  first_input = 1;
  if (std::size(kFuzzTargets) == 1) return kFuzzTargets[0].entry;
  const std::string program = std::filesystem::path(argv[0]).filename().string();
  const std::string_view prefix = "fuzz_";
  for (const auto& target : kFuzzTargets) {
    if (program.size() == prefix.size() + target.name.size() && program.starts_with(prefix) &&
        program.ends_with(target.name)) {
      return target.entry;
    }
  }
  if (argc > 1) {
    for (const auto& target : kFuzzTargets) {
      if (argv[1] == target.name) {
        first_input = 2;
        return target.entry;
      }
    }
  }
  std::fprintf(stderr, "[fuzz] name a target: %s TARGET [FILE|FOLDER]...; targets:", argv[0]);
  for (const auto& target : kFuzzTargets) std::fprintf(stderr, " %.*s", static_cast<int>(target.name.size()), target.name.data());
  std::fprintf(stderr, "\n");
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  int first_input = 1;
  fuzz_entry = pick_target(argc, argv, first_input);
  if (fuzz_entry == nullptr) return 2;
  int failures = 0;
  std::size_t inputs = 0;
  for (int i = first_input; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
        if (!entry.is_regular_file()) continue;
        failures += run_file(entry.path());
        ++inputs;
      }
    } else if (std::filesystem::exists(arg, ec)) {
      failures += run_file(arg);
      ++inputs;
    }
  }
  std::printf("[fuzz] %zu inputs\n", inputs);
  return failures == 0 ? 0 : 1;
}
