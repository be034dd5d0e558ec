// Weight-file layouts that MLX would take as they come (negative dimensions,
// element counts that wrap around, tensors sharing bytes) are refused before
// MLX reads them, for the model's files and for an adapter's, with the file
// named; a file MLX itself writes passes.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/adapter_directory.h"
#include "runtime/weights/safetensors.h"
#include "runtime/weights/weights.h"
#include "runtime_fixtures.h"

namespace velto::runtime::testing {
namespace {

// A file with `header` (a JSON object's text) and `data` bytes after it.
std::string fileWith(const std::string& header, std::size_t data, std::uint64_t length = 0) {
  // A `length` of 0 means the header's real size; another value makes the prefix disagree with the
  // header. `fileWith("{}", 0, 4096)` is a 10-byte file that announces a 4096-byte header.
  std::uint64_t n = length ? length : header.size();
  std::string bytes(8, '\0');
  // The safetensors length prefix is 8 bytes, least significant first, on any host: 4096 (0x1000)
  // puts 0x10 in `bytes[1]` and leaves the rest zero.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return bytes + header + std::string(data, '\0');
}

// `shape` is pasted in as raw JSON and nothing is cross-checked, so a caller can describe
// impossible tensors. `begin` and `end` count from the first byte after the header.
std::string tensor(const std::string& dtype, const std::string& shape, std::uint64_t begin,
                   std::uint64_t end) {
  return "{\"dtype\":\"" + dtype + "\",\"shape\":" + shape + ",\"data_offsets\":[" +
         std::to_string(begin) + "," + std::to_string(end) + "]}";
}

TEST(SafetensorsLayout, HostileHeadersAreRefusedWithTheReason) {
  struct Case {
    const char* what;
    std::string file;
    const char* reason;  // nullptr: accepted
  };
  // Rows keep the rest of the file plausible so that the intended check does the refusing. Shape
  // [-1,-2] multiplies to 2 elements, 8 bytes of F32, exactly its span, so a size comparison alone
  // would pass it. In the overlapping row both sizes fit their shapes, yet [0,8) and [4,12) share
  // bytes 4 to 7. The accepted row includes an empty tensor at offset 24, the very end of the
  // data.
  const Case cases[] = {
      {"well formed", fileWith("{\"a\":" + tensor("F32", "[2,3]", 0, 24) + ",\"b\":" +
                               tensor("BF16", "[0,7]", 24, 24) + ",\"__metadata__\":{\"format\":\"mlx\"}}", 24),
       nullptr},
      {"too short", std::string(5, '\0'), "too short"},
      {"huge header length", fileWith("{}", 0, 0xfffffffffffffff0ull), "header length"},
      {"header beyond the file", fileWith("{}", 0, 4096), "the file is only"},
      {"not an object", fileWith("[1,2]", 0), "not a JSON object"},
      {"unknown dtype", fileWith("{\"a\":" + tensor("F64", "[1]", 0, 8) + "}", 8), "unsupported element type"},
      {"negative dimension", fileWith("{\"a\":" + tensor("F32", "[-1,-2]", 0, 8) + "}", 8), "non-negative"},
      {"dimension beyond int32", fileWith("{\"a\":" + tensor("U8", "[2147483648]", 0, 0) + "}", 0), "2147483647"},
      // 2^16 x 2^16 x 2^16 x 2^16 elements wrap a 64-bit count to 0 bytes.
      {"count wraps around", fileWith("{\"a\":" + tensor("U8", "[65536,65536,65536,65536]", 0, 0) + "}", 0),
       "more bytes than the file holds"},
      {"offsets beyond the file", fileWith("{\"a\":" + tensor("F32", "[4]", 0, 16) + "}", 8), "outside"},
      {"reversed offsets", fileWith("{\"a\":" + tensor("F32", "[1]", 8, 4) + "}", 8), "outside"},
      {"size not the shape's", fileWith("{\"a\":" + tensor("F32", "[3]", 0, 8) + "}", 8), "do not hold"},
      {"overlapping", fileWith("{\"a\":" + tensor("F32", "[2]", 0, 8) + ",\"b\":" + tensor("F32", "[2]", 4, 12) + "}", 12),
       "share bytes"},
      {"metadata not strings", fileWith("{\"__metadata__\":{\"k\":[1]}}", 0), "must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.reason) {
      EXPECT_NO_THROW(checkSafetensorsBytes(c.file));
      continue;
    }
    try {
      checkSafetensorsBytes(c.file);
      // Records the failure without throwing or returning, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // `reason` needs to be only a part of the message, which leaves the rest of the wording
      // free.
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST(SafetensorsLayout, ModelAndAdapterFilesAreCheckedBeforeMlxReadsThem) {
  auto dir = writeModelDirectory(tinyConfig(), {{"w", mx::ones({2})}});
  // The file MLX wrote has to pass first, so that the later refusal is down to the replaced bytes.
  EXPECT_NO_THROW(readWeightFiles({dir / "model.safetensors"}, "t/m"));
  // MLX itself would hand out an array of shape [-1, -2] for this file.
  const std::string hostile = fileWith("{\"w\":" + tensor("F32", "[-1,-2]", 0, 8) + "}", 8);
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // read below.
  std::ofstream(dir / "model.safetensors", std::ios::binary | std::ios::trunc) << hostile;
  try {
    readWeightFiles({dir / "model.safetensors"}, "t/m");
    ADD_FAILURE() << "read";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot read weight file 'model.safetensors' of t/m: tensor 'w'"),
              std::string::npos)
        << e.what();
  }

  std::ofstream(dir / "adapter_config.json")
      << R"({"fine_tune_type": "lora", "num_layers": 1, "lora_parameters": {"rank": 2, "scale": 1.0}})";
  // The same bytes serve as adapter weights, beside a LoRA configuration.
  std::ofstream(dir / "adapters.safetensors", std::ios::binary) << hostile;
  try {
    model::readAdapterDirectory(dir);
    ADD_FAILURE() << "read";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("adapters.safetensors: tensor 'w'"), std::string::npos) << e.what();
  }
  // Reached even after failed expectations, since none of them returns early.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velto::runtime::testing
