#include "registry.hpp"

namespace velnor {

int register_hooks(PyObject*) { return 0; }

}  // namespace velnor
