#include "tools/inspect.h"

#include <stdexcept>

namespace velto::inspect {

int score(const Args&) { throw std::runtime_error("not built yet"); }

}  // namespace velto::inspect
