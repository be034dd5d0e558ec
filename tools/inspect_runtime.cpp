#include "tools/inspect.h"

#include <stdexcept>

namespace velto::inspect {

int prompt(const Args&) { throw std::runtime_error("not built yet"); }
int generate(const Args&) { throw std::runtime_error("not built yet"); }
int logits(const Args&) { throw std::runtime_error("not built yet"); }

}  // namespace velto::inspect
