#include "registry.hpp"

namespace velnor {

int register_tools(PyObject*) { return 0; }

}  // namespace velnor
