// Conversions of the value types to and from their Python classes, for the
// code that hands them to Python (found by ADL, as the awaitable bridge
// expects) or takes them as arguments. The caller holds the GIL.
#pragma once

#include "py/python.hpp"
#include "acp/values.hpp"

#include <optional>
#include <vector>

namespace velnor {

// New instances (null with the Python error set on failure). An enumeration
// value becomes a new instance, equal to the class attribute but not it.
PyObject* to_py(MessageRole v);
PyObject* to_py(ContentType v);
PyObject* to_py(UpdateKind v);
PyObject* to_py(const Capabilities& v);
PyObject* to_py(const ContentBlock& v);
PyObject* to_py(const Message& v);
PyObject* to_py(const SessionUpdate& v);
PyObject* to_py(const ClientConfig& v);
PyObject* to_py(const ToolDefinition& v);
PyObject* to_py(const PermissionRequest& v);
PyObject* to_py(const PermissionResponse& v);
PyObject* to_py(const ResultMessage& v);
PyObject* to_py(const StreamEvent& v);
// Python lists of new instances.
PyObject* to_py(const std::vector<ContentBlock>& v);
PyObject* to_py(const std::vector<Message>& v);
PyObject* to_py(const std::vector<SessionUpdate>& v);

// Copies of the record held by an instance of the class; anything else
// raises TypeError naming the parameter `name` (nullopt).
std::optional<ClientConfig> extract_client_config(PyObject* o, const char* name);
std::optional<ToolDefinition> extract_tool_definition(PyObject* o, const char* name);

}  // namespace velnor
