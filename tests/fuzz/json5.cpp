// The JSON5 reader on arbitrary text: it returns a value or throws its own
// error (std::invalid_argument naming the place), and a value it returns can
// be written out.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "json5/json5.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    nlohmann::json value = velto::json5::parseJson5(text);
    (void)value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
