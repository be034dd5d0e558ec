#pragma once
// Checking a safetensors file's layout before MLX reads it. MLX takes a
// header's shapes and offsets nearly as they come (negative dimensions,
// element counts that wrap around, tensors sharing bytes), so every weight
// file, the model's and an adapter's, is checked here first.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace velto::runtime {

// The largest JSON header taken (the format's own limit is 100 MB).
inline constexpr std::uint64_t maxSafetensorsHeader = 100'000'000;

// Checks the layout of a safetensors file whose first bytes are `start` (at
// least the 8-byte length and the header it announces, when the file is that
// long) and whose size is `fileSize`: the header lies inside the file and is
// a JSON object; every tensor has a known element type, a shape of
// dimensions from 0 to 2^31 - 1, and data offsets inside the data part whose
// length is exactly the shape's element count times the element size; no two
// tensors share a byte; "__metadata__", when present and not null, maps
// names to strings.
// Throws std::invalid_argument saying what is wrong.
void checkSafetensorsLayout(std::string_view start, std::uint64_t fileSize);

// The same for a whole file in memory.
inline void checkSafetensorsBytes(std::string_view bytes) { checkSafetensorsLayout(bytes, bytes.size()); }

// The same for a file on disk, reading its length and header only. Throws
// std::runtime_error when the file cannot be read.
void checkSafetensorsFile(const std::filesystem::path& file);

}  // namespace velto::runtime
