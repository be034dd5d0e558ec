#pragma once
// Reading an adapter directory: "adapter_config.json" (kind, rank, scale,
// dropout, adapted blocks and keys) and "adapters.safetensors" (the weights).

#include <filesystem>

#include "runtime/adapters/adapter.h"

namespace velto::model {

// Reads and validates the directory's configuration and loads every weight
// tensor into memory on the CPU stream. Throws std::runtime_error for missing
// or unreadable files and std::invalid_argument for invalid contents.
runtime::Adapter readAdapterDirectory(const std::filesystem::path& directory);

}  // namespace velto::model
