#include "tools/inspect.h"

#include <stdexcept>

namespace velto::inspect {

int encode(const Args&) { throw std::runtime_error("not built yet"); }
int decode(const Args&) { throw std::runtime_error("not built yet"); }

}  // namespace velto::inspect
