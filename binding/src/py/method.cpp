#include "py/method.hpp"

#include <string>

namespace velnor::py::detail {

// The signature forms Python's inspect module reads.
static_assert(std::string_view(Signature<"f", true>::text.data()) == "f($self)");
static_assert(std::string_view(Signature<"C", false, Arg<"a", any_object>,
                                         Arg<"b", any_object, "None">>::text.data()) ==
              "C(a, b=None)");
static_assert(std::string_view(
                  Signature<"f", true, Arg<"a", any_object>,
                            KwArg<"b", or_value<extract_flag, false>, "False">>::text.data()) ==
              "f($self, a, *, b=False)");

const char* docstring(std::string_view signature, const char* body) {
  // Method tables live for the whole process, and so do their docstrings.
  auto* text = new std::string(signature);
  text->append("\n--\n\n");
  text->append(body);
  return text->c_str();
}

}  // namespace velnor::py::detail
