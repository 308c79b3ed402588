/*
 * Registers nothing for Python and always reports success.
 */
#include "registry.hpp"

namespace velnor {

int register_client(PyObject*) { return 0; }

}  // namespace velnor
