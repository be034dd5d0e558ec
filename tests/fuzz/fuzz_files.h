#pragma once
// Support for the fuzz targets that read files: a temporary directory of the
// process, removed at exit, and splitting one input into several files.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace velto::fuzzing {

namespace fs = std::filesystem;

// "<temp>/velto-fuzz-<name>-<pid>" (/dev/shm where there is one), created on first use and removed when the
// process ends normally. The process id has ten digits, so that the paths have one length in every
// process: what the targets do with them (and so their coverage) does not change with it.
inline const fs::path& processDirectory(const std::string& name) {
  struct Directory {
    // Memory-backed where the system has it: the targets write files per input.
    static fs::path base() { return fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path(); }
    static std::string tenDigits(long id) {
      std::string digits = std::to_string(id);
      return std::string(digits.size() < 10 ? 10 - digits.size() : 0, '0') + digits;
    }
    fs::path path;
    explicit Directory(const std::string& name)
        : path(base() / ("velto-fuzz-" + name + "-" + tenDigits(::getpid()))) {
      fs::create_directories(path);
    }
    ~Directory() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  };
  static Directory directory(name);
  return directory.path;
}

// An empty directory `name` inside `parent`, whatever it held before.
inline fs::path freshDirectory(const fs::path& parent, const std::string& name) {
  auto dir = parent / name;
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  fs::create_directories(dir);
  return dir;
}

inline void writeFile(const fs::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// The pieces of `input` between occurrences of `separator`.
inline std::vector<std::string_view> splitInput(std::string_view input, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    std::size_t at = input.find(separator);
    if (at == std::string_view::npos) {
      pieces.push_back(input);
      return pieces;
    }
    pieces.push_back(input.substr(0, at));
    input.remove_prefix(at + separator.size());
  }
}

}  // namespace velto::fuzzing
