#include "runtime/container.h"

#include <stdexcept>

namespace velto::runtime {

std::shared_ptr<ModelContainer> loadModelContainer(const std::filesystem::path&,
                                                   const TokenizerLoader&,
                                                   ModelThread&) {
  throw std::runtime_error("[runtime] loading is not built yet");
}

GenerateResult generate(const mx::array&, const GenerateParameters&,
                        ModelContext&,
                        const std::function<bool(const std::vector<TokenId>&)>&) {
  throw std::runtime_error("[runtime] generation is not built yet");
}

}  // namespace velto::runtime
