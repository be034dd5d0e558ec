#pragma once
// The registry of model architectures, keyed by config.json's "model_type".
// Adding an architecture is one new file defining its decoder and one line in
// architectures.cpp.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/config.h"
#include "runtime/container.h"
#include "runtime/input_processor.h"
#include "runtime/weights.h"

namespace velto::runtime {

// Builds the model from the checkpoint's arrays (after the architecture's
// renames and drops), taking every parameter through the store.
using ModelBuilder = std::function<std::shared_ptr<LanguageModel>(WeightStore&)>;

// Decodes an architecture's settings from config.json; throws
// std::invalid_argument naming the offending field.
using ArchitectureDecoder = ModelBuilder (*)(const Json& config);

struct Architecture {
  const char* modelType;
  ArchitectureDecoder decode;
  MessageGenerator messages = defaultMessageGenerator;
};

// The architecture for `modelType`, or null when there is none.
const Architecture* findArchitecture(const std::string& modelType);

// Every supported model type, for error texts.
std::vector<std::string> supportedModelTypes();

}  // namespace velto::runtime
