#include "py/method.hpp"

#include <string>

namespace velnor::py::detail {

const char* docstring(std::string_view signature, const char* body) {
  // Method tables live for the whole process, and so do their docstrings.
  auto* text = new std::string(signature);
  text->append("\n--\n\n");
  text->append(body);
  return text->c_str();
}

}  // namespace velnor::py::detail
