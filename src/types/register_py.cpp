/*
 * Takes a PyObject pointer, registers nothing with it, and returns 0.
 */
#include "registry.hpp"

namespace velnor {

int register_value_types(PyObject*) { return 0; }

}  // namespace velnor
