/*
 * Registers nothing with the Python module and reports success.
 */
#include "registry.hpp"

namespace velnor {

int register_control_protocol(PyObject*) { return 0; }

}  // namespace velnor
