// Not a fuzz target: the input generator of CI's runs of the targets whose
// coverage depends on thread timing (scripts/fuzz --ci ... blind). What it
// runs does not depend on its input, so libFuzzer mutates the kept inputs
// (-keep_seed=1) from its seed with no coverage to follow: the same inputs in
// every run. Each one is written to VELTO_FUZZ_RECORD_DIR/NNNNNNNN for the
// target to run; the first VELTO_FUZZ_RECORD_SKIP (the kept inputs, which
// libFuzzer runs first) are not. It runs with -detect_leaks=0, so libFuzzer
// does not run inputs twice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) {
    std::fprintf(stderr, "record_inputs: %s is not set\n", name);
    std::abort();
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string dir = setting("VELTO_FUZZ_RECORD_DIR");
  static const unsigned long skip = std::strtoul(setting("VELTO_FUZZ_RECORD_SKIP").c_str(), nullptr, 10);
  static unsigned long seen = 0;
  // An input run again at once (libFuzzer repeats one to look for a leak) is
  // the same input: written once.
  static std::string previous;
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (seen > 0 && input == previous) return 0;
  previous = input;
  if (++seen <= skip) return 0;
  char name[32];
  std::snprintf(name, sizeof name, "/%08lu", seen - skip);
  std::FILE* file = std::fopen((dir + name).c_str(), "wb");
  if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
    std::perror("record_inputs");
    std::abort();
  }
  return 0;
}
