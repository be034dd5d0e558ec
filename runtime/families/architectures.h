#pragma once
// The registry of model architectures, keyed by config.json's "model_type".
// Adding an architecture is one new file in this folder reading its
// configuration into a decoder description (decoder.h), and one line in
// architectures.cpp.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/config.h"
#include "runtime/container.h"
#include "runtime/families/decoder.h"
#include "runtime/generation/input_processor.h"
#include "runtime/weights/weights.h"

namespace velto::runtime {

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
