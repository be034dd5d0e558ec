// velto-inspect: developer tool that runs one piece of the server's pipeline
// (tokenizer, chat template, prompt, generation, logits, scoring) from the
// command line, and names the CPU kernels' variant.

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "tools/inspect.h"

namespace {

constexpr const char* kUsage =
    "usage: velto-inspect encode DIR [--special]\n"
    "       velto-inspect decode DIR [--skip-special]\n"
    "       velto-inspect render TEMPLATE_FILE CONTEXT_JSON_FILE\n"
    "       velto-inspect prompt DIR\n"
    "       velto-inspect generate DIR [--max-tokens N] [--thinking] [--timing] [--isa NAME]\n"
    "       velto-inspect logits DIR [--isa NAME]\n"
    "       velto-inspect score DIR [--adapter ADAPTER_DIR] [--passes packed|per-chat] [--lines]\n"
    "       velto-inspect cpu\n";

}  // namespace

namespace velto::inspect {

std::string readStdin() {
  // A null file name keeps the same stream and only changes its mode. Binary mode matters where
  // text mode would translate line ends, since encode needs the input's exact bytes.
  std::freopen(nullptr, "rb", stdin);
  std::string data;
  char buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) data.append(buffer, n);
  // fread returns 0 both at the end of input and on an error, so without this check a failed read
  // would pass for complete, shorter input.
  if (std::ferror(stdin)) throw std::runtime_error("[inspect] cannot read standard input");
  return data;
}

}  // namespace velto::inspect

int main(int argc, char** argv) {
  using namespace velto::inspect;
  const std::pair<const char*, int (*)(const Args&)> commands[] = {
      {"encode", encode},     {"decode", decode},     {"render", render},
      {"prompt", prompt},     {"generate", generate}, {"logits", logits},
      {"score", score},       {"cpu", cpuInfo},
  };
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The check above ensures argc is at least 2, so this range is valid; with argc 2 it is empty
  // and the subcommand gets no arguments.
  Args args(argv + 2, argv + argc);
  for (const auto& [name, run] : commands) {
    // One side must be a std::string: comparing two char pointers would compare addresses, not
    // text.
    if (name != std::string(argv[1])) continue;
    // A subcommand's own status passes through, such as 2 from render for a wrong argument count,
    // while a thrown std::exception becomes a message on stderr and status 1.
    try {
      return run(args);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "velto-inspect %s: %s\n", name, e.what());
      return 1;
    }
  }
  std::fputs(kUsage, stderr);
  return 2;
}
