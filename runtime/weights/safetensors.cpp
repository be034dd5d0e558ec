/*
 * Validates a safetensors header against the size of its file, so that a malformed one is refused
 * with a message before its shapes and offsets are used. The file check reads the 8-byte length,
 * then the header if that length is plausible, and passes both to the layout check. That one
 * parses the JSON, has each tensor entry turned into a byte range, and compares the ranges with
 * one another. Format errors are std::invalid_argument, read errors std::runtime_error. Sizes are
 * bounded before they are used to allocate, subtract or multiply.
 */
#include "runtime/weights/safetensors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::runtime {

namespace {

using Json = nlohmann::json;

// Bytes per element of the element types MLX reads; 0 for any other name.
std::uint64_t elementSize(const std::string& dtype) {
  static const std::pair<const char*, std::uint64_t> sizes[] = {
      {"F32", 4}, {"F16", 2}, {"BF16", 2}, {"I64", 8}, {"I32", 4},     {"I16", 2},     {"I8", 1},
      {"U64", 8}, {"U32", 4}, {"U16", 2},  {"U8", 1},  {"BOOL", 1},    {"C64", 8},     {"F8_E4M3", 1},
      {"F8_E8M0", 1}};
  for (const auto& [name, size] : sizes)
    if (dtype == name) return size;
  return 0;
}

// Never returns, so the line after a check may rely on what was tested, such as an iterator not
// being end().
[[noreturn]] void invalid(const std::string& what) { throw std::invalid_argument(what); }

std::uint64_t unsignedField(const Json& value, const std::string& what) {
  // The unsigned test comes before the signed read because a value above 2^63 - 1 would turn
  // negative in an int64 and be refused wrongly. A number written as 2.0 is not an integer and
  // fails.
  if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<std::int64_t>() < 0))
    invalid(what + " must be a non-negative integer, found " + value.dump());
  return value.get<std::uint64_t>();
}

struct Range {
  std::uint64_t begin, end;
  std::string name;
};

// Offsets count from the start of the data part, not of the file. For F16 and shape [2, 3] the
// size is 2 * 2 * 3 = 12 bytes, so [4, 16] passes and [4, 15] does not.
Range checkTensor(const std::string& name, const Json& entry, std::uint64_t dataSize) {
  const std::string where = "tensor '" + name + "'";
  if (!entry.is_object()) invalid(where + " must be an object, found " + entry.dump());
  auto dtype = entry.find("dtype");
  if (dtype == entry.end() || !dtype->is_string()) invalid(where + " has no element type");
  std::uint64_t size = elementSize(dtype->get<std::string>());
  if (size == 0) invalid(where + " has the unsupported element type " + dtype->dump());
  auto shape = entry.find("shape");
  if (shape == entry.end() || !shape->is_array()) invalid(where + " has no shape");
  // The byte count, computed without overflow: a count beyond the data part
  // cannot match its offsets anyway.
  std::uint64_t bytes = size;
  bool beyond = false;
  for (const auto& dimension : *shape) {
    std::uint64_t d = unsignedField(dimension, where + ": a dimension");
    if (d > std::uint64_t(std::numeric_limits<std::int32_t>::max()))
      invalid(where + " has the dimension " + std::to_string(d) + ", more than 2147483647");
    // A zero makes the whole tensor empty, even after larger dimensions went beyond the data;
    // bytes then stays 0 for the rest of the loop.
    if (d == 0) {
      bytes = 0;
      beyond = false;
    } else if (bytes != 0 && !beyond) {
      // Dividing avoids a product that could wrap. With 100 data bytes, F32 and shape [5, 6]: 4 <=
      // 100 / 5 gives 20, then 20 > 100 / 6 = 16 marks it beyond, as 120 bytes would be.
      if (bytes > dataSize / d) beyond = true;
      else bytes *= d;
    }
  }
  auto offsets = entry.find("data_offsets");
  if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2)
    invalid(where + " must have data_offsets [begin, end]");
  std::uint64_t begin = unsignedField((*offsets)[0], where + ": data_offsets");
  std::uint64_t end = unsignedField((*offsets)[1], where + ": data_offsets");
  // With begin <= end settled here, the subtraction below cannot wrap.
  if (begin > end || end > dataSize)
    invalid(where + " has data_offsets [" + std::to_string(begin) + ", " + std::to_string(end) +
            "] outside the " + std::to_string(dataSize) + " data bytes of the file");
  if (beyond || end - begin != bytes)
    invalid(where + " has data_offsets [" + std::to_string(begin) + ", " + std::to_string(end) +
            "], which do not hold its shape " + shape->dump() + " of " + dtype->get<std::string>() +
            (beyond ? " (more bytes than the file holds)" : " (" + std::to_string(bytes) + " bytes)"));
  return {begin, end, name};
}

}  // namespace

void checkSafetensorsLayout(std::string_view start, std::uint64_t fileSize) {
  if (fileSize < 8 || start.size() < 8) invalid("the file is too short for a safetensors header");
  std::uint64_t length = 0;
  // The length is little-endian, so the loop starts at the highest byte: bytes 16, 1 and six zeros
  // give 1 * 256 + 16 = 272. The cast keeps bytes above 127 from being sign-extended.
  for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(start[i]);
  if (length > maxSafetensorsHeader)
    invalid("the header length " + std::to_string(length) + " is more than " +
            std::to_string(maxSafetensorsHeader) + " bytes");
  // fileSize is at least 8 by now, so the subtraction cannot wrap, here or for dataSize below.
  if (length > fileSize - 8)
    invalid("the header is " + std::to_string(length) + " bytes long but the file is only " +
            std::to_string(fileSize) + " bytes");
  if (start.size() < 8 + length) invalid("the header was not read in full");
  std::string_view text = start.substr(8, length);
  // The final false makes a syntax error return a discarded value instead of throwing.
  Json header = Json::parse(text.begin(), text.end(), nullptr, false);
  if (header.is_discarded() || !header.is_object()) invalid("the header is not a JSON object");
  const std::uint64_t dataSize = fileSize - 8 - length;
  std::vector<Range> ranges;
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") {
      if (entry.is_null()) continue;  // what MLX writes for no metadata
      if (!entry.is_object()) invalid("__metadata__ must be an object");
      for (const auto& [key, value] : entry.items())
        if (!value.is_string()) invalid("__metadata__ entry '" + key + "' must be a string");
      continue;
    }
    auto range = checkTensor(name, entry, dataSize);
    // Empty tensors own no bytes and may sit at an offset inside another tensor, so they take no
    // part in the overlap test.
    if (range.end > range.begin) ranges.push_back(std::move(range));
  }
  // Once the non-empty ranges are sorted by begin, an overlap anywhere implies one between
  // neighbours, so comparing adjacent pairs is enough.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].begin < ranges[i - 1].end)
      invalid("tensors '" + ranges[i - 1].name + "' and '" + ranges[i].name + "' share bytes");
  }
}

void checkSafetensorsFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::error_code error;
  auto size = std::filesystem::file_size(file, error);
  if (!in || error) throw std::runtime_error("cannot open the file: " + std::string(std::strerror(errno)));
  std::string start(std::min<std::uint64_t>(size, 8), '\0');
  in.read(start.data(), std::streamsize(start.size()));
  if (start.size() == 8) {
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(start[i]);
    // An implausible length is not read or allocated for; the layout check then refuses it from
    // the 8 bytes alone.
    if (length <= maxSafetensorsHeader && length <= size - 8) {
      start.resize(8 + length);
      in.read(start.data() + 8, std::streamsize(length));
    }
  }
  // A failed stream stays failed, so this one test covers both reads.
  if (!in) throw std::runtime_error("cannot read the file's header");
  checkSafetensorsLayout(start, size);
}

}  // namespace velto::runtime
