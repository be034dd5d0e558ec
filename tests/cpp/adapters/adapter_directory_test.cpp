/*
 * Reads adapter directories back through model::readAdapterDirectory and checks both what a valid
 * one yields and which broken ones are refused. Each test writes an adapter into its own
 * TemporaryDirectory, altering the configuration before the write or the files after it. The
 * refusal tests look for fragments of the exception's text, so rewording an error can fail them
 * even though the input is still refused. Table rows carry a label or their JSON text, which is
 * printed on failure to tell which row went wrong.
 */
#include <gtest/gtest.h>

#include "model/adapter_directory.h"
#include "tests/cpp/adapters/fakes.h"

namespace velto::testing {
namespace {

using nlohmann::json;
using runtime::FineTuneType;

// Each call parses a new object, so a change made for one case cannot leak into the next.
json validConfig() {
  return json::parse(R"({"fine_tune_type": "lora", "num_layers": 2,
      "lora_parameters": {"rank": 4, "scale": 2.5, "dropout": 0.1}})");
}

// The shapes follow the rank of 4 in validConfig(): lora_a is kHidden x 4 and lora_b is 4 x
// kHidden. A change of rank there has to be made here too.
std::unordered_map<std::string, mx::array> someTensors() {
  return {{"model.layers.1.self_attn.q_proj.lora_a", randomMatrix(kHidden, 4, 7)},
          {"model.layers.1.self_attn.q_proj.lora_b", randomMatrix(4, kHidden, 8)}};
}

TEST(AdapterDirectory, ReadsConfigurationAndEveryTensor) {
  TemporaryDirectory dir;
  auto config = validConfig();
  config["fine_tune_type"] = "dora";
  // In nlohmann's brace syntax a list of plain strings becomes a JSON array, while a list whose
  // elements are all pairs starting with a string becomes an object. So this is an array of two
  // paths, and the next statement stores {"x": 1} under a key the reader must ignore.
  config["lora_parameters"]["keys"] = {"self_attn.q_proj", "mlp.down_proj"};
  config["unrelated"] = {{"x", 1}};
  auto tensors = someTensors();
  writeAdapter(dir.path(), config, tensors);

  auto adapter = model::readAdapterDirectory(dir.path());
  EXPECT_EQ(adapter.fineTuneType, FineTuneType::dora);
  EXPECT_EQ(adapter.numLayers, 2);
  EXPECT_EQ(adapter.rank, 4);
  EXPECT_EQ(adapter.scale, 2.5f);
  // JSON numbers are parsed as double, and 0.1 has no exact binary form, so this equality holds
  // only after the value is rounded to float. The scale of 2.5 is exact in either type.
  EXPECT_EQ(adapter.dropout, 0.1f);
  ASSERT_TRUE(adapter.keys);
  EXPECT_EQ(*adapter.keys, (std::vector<std::string>{"self_attn.q_proj", "mlp.down_proj"}));
  // Equal counts, together with every written name being found below, rule out surplus tensors.
  ASSERT_EQ(adapter.weights.size(), tensors.size());
  for (const auto& [name, tensor] : tensors) {
    auto it = adapter.weights.find(name);
    ASSERT_NE(it, adapter.weights.end()) << name;
    // Loaded into memory, not left as a lazy read of the file.
    EXPECT_NE(it->second.status(), mx::array::Status::unscheduled) << name;
    // Has to follow the status check: item() evaluates its inputs, so a tensor still waiting to be
    // read would be loaded here and then pass that check.
    EXPECT_TRUE(mx::array_equal(it->second, tensor).item<bool>()) << name;
  }
}

// An absent dropout and a null one both read as 0, and absent or null keys read as no list. An
// empty list stays distinct from that: "keys": [] gives an optional that holds a value.
TEST(AdapterDirectory, DropoutAndKeysDefaults) {
  struct Case {
    const char* parameters;
    float dropout;
    bool keys;
  };
  const Case cases[] = {
      {R"({"rank": 4, "scale": 1})", 0.0f, false},
      {R"({"rank": 4, "scale": 1, "dropout": null, "keys": null})", 0.0f, false},
      {R"({"rank": 4, "scale": 1, "dropout": 0})", 0.0f, false},
      {R"({"rank": 4, "scale": 1, "dropout": 0.99, "keys": []})", 0.99f, true},
  };
  for (const auto& c : cases) {
    TemporaryDirectory dir;
    auto config = validConfig();
    // Replaces the whole object rather than merging into it; otherwise the baseline's dropout of
    // 0.1 would remain and the first row would not test an absent value.
    config["lora_parameters"] = json::parse(c.parameters);
    writeAdapter(dir.path(), config, someTensors());
    auto adapter = model::readAdapterDirectory(dir.path());
    EXPECT_EQ(adapter.dropout, c.dropout) << c.parameters;
    EXPECT_EQ(adapter.keys.has_value(), c.keys) << c.parameters;
    // The rows write the scale as the integer 1, so integers must be accepted where a fraction is
    // allowed.
    EXPECT_EQ(adapter.scale, 1.0f) << c.parameters;
  }
}

TEST(AdapterDirectory, RefusesInvalidConfigurations) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* message;  // a part of the error's text
  };
  // Each row breaks one thing in a valid configuration. Names and types are matched strictly:
  // "LoRA" and numLayers are refused, the text "4" is no rank and true is no scale. The dropout
  // range is half open, so 1 fails here while 0.99 is read in the test above.
  const Case cases[] = {
      {"dropout 1", [](json& c) { c["lora_parameters"]["dropout"] = 1; },
       "LoRA dropout must be in the range [0, 1)"},
      {"dropout -0.1", [](json& c) { c["lora_parameters"]["dropout"] = -0.1; },
       "LoRA dropout must be in the range [0, 1)"},
      {"dropout text", [](json& c) { c["lora_parameters"]["dropout"] = "0.1"; }, "dropout"},
      {"other type", [](json& c) { c["fine_tune_type"] = "full"; }, "\"full\""},
      {"type case", [](json& c) { c["fine_tune_type"] = "LoRA"; }, "fine_tune_type"},
      {"type missing", [](json& c) { c.erase("fine_tune_type"); }, "fine_tune_type"},
      {"layers missing", [](json& c) { c.erase("num_layers"); }, "num_layers"},
      {"layers null", [](json& c) { c["num_layers"] = nullptr; }, "num_layers"},
      {"layers float", [](json& c) { c["num_layers"] = 2.5; }, "num_layers"},
      {"layers negative", [](json& c) { c["num_layers"] = -1; }, "num_layers"},
      {"camel case key", [](json& c) { c["numLayers"] = c["num_layers"]; c.erase("num_layers"); },
       "num_layers"},
      {"parameters missing", [](json& c) { c.erase("lora_parameters"); }, "lora_parameters"},
      {"parameters array", [](json& c) { c["lora_parameters"] = json::array(); }, "lora_parameters"},
      {"rank missing", [](json& c) { c["lora_parameters"].erase("rank"); }, "rank"},
      {"rank text", [](json& c) { c["lora_parameters"]["rank"] = "4"; }, "rank"},
      {"rank zero", [](json& c) { c["lora_parameters"]["rank"] = 0; }, "rank"},
      {"scale missing", [](json& c) { c["lora_parameters"].erase("scale"); }, "scale"},
      {"scale bool", [](json& c) { c["lora_parameters"]["scale"] = true; }, "scale"},
      {"keys text", [](json& c) { c["lora_parameters"]["keys"] = "q_proj"; }, "keys"},
      {"keys number", [](json& c) { c["lora_parameters"]["keys"] = {"q_proj", 3}; }, "keys"},
  };
  for (const auto& c : cases) {
    TemporaryDirectory dir;
    auto config = validConfig();
    c.change(config);
    writeAdapter(dir.path(), config, someTensors());
    try {
      model::readAdapterDirectory(dir.path());
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << c.name << ": read without error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

TEST(AdapterDirectory, DropoutErrorHasExactlyItsText) {
  TemporaryDirectory dir;
  auto config = validConfig();
  config["lora_parameters"]["dropout"] = 1.0;
  writeAdapter(dir.path(), config, someTensors());
  try {
    model::readAdapterDirectory(dir.path());
    FAIL() << "read without error";
  } catch (const std::exception& e) {
    // Compares the whole text, where the table above only searches for it, so not even a file name
    // may be put in front of this message.
    EXPECT_STREQ(e.what(), "LoRA dropout must be in the range [0, 1)");
  }
}

// Starts from a complete adapter and then removes or replaces one piece, so the error can be
// checked for naming the file concerned. A vanished directory is reported through
// adapter_config.json.
TEST(AdapterDirectory, RefusesMissingOrBrokenFiles) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::vector<std::string> message;  // parts of the error's text
  };
  const Case cases[] = {
      {"no directory", [](const auto& d) { std::filesystem::remove_all(d); },
       {"adapter_config.json"}},
      {"no config", [](const auto& d) { std::filesystem::remove(d / "adapter_config.json"); },
       {"adapter_config.json", "missing"}},
      {"malformed config", [](const auto& d) { writeText(d / "adapter_config.json", "{\"num_layers\": 2,"); },
       {"adapter_config.json", "not valid JSON"}},
      {"config not an object", [](const auto& d) { writeText(d / "adapter_config.json", "[1]"); },
       {"adapter_config.json", "object"}},
      {"no weights", [](const auto& d) { std::filesystem::remove(d / "adapters.safetensors"); },
       {"adapters.safetensors", "missing"}},
      {"broken weights", [](const auto& d) { writeText(d / "adapters.safetensors", "garbage"); },
       {"adapters.safetensors"}},
      {"weights a directory", [](const auto& d) {
         // The regular file must go first, since a directory cannot be created under a name
         // already taken. The path then exists but is not a readable file, which a mere existence
         // check would let through.
         std::filesystem::remove(d / "adapters.safetensors");
         std::filesystem::create_directory(d / "adapters.safetensors");
       }, {"adapters.safetensors"}},
  };
  for (const auto& c : cases) {
    TemporaryDirectory dir;
    writeAdapter(dir.path(), validConfig(), someTensors());
    c.make(dir.path());
    try {
      model::readAdapterDirectory(dir.path());
      ADD_FAILURE() << c.name << ": read without error";
    } catch (const std::exception& e) {
      for (const auto& part : c.message) {
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos)
            << c.name << ": " << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace velto::testing
