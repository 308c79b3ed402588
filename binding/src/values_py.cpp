// Python classes of the enumerations and value records, and their
// registration in the module's class order.
#include "values_py.hpp"

#include "py/args.hpp"
#include "py/enum.hpp"
#include "py/method.hpp"
#include "py/object.hpp"
#include "registry.hpp"

#include <string>
#include <utility>

namespace velnor {

namespace {

// The three enum class specs each hold a class name, a docstring and a name table;
// register_value_types hands them to py::create_enum_type when it builds the module's enum
// classes.
const py::EnumSpec kMessageRoleSpec{"MessageRole", "The role of a message sender.",
                                    kMessageRoleNames};
const py::EnumSpec kContentTypeSpec{"ContentType", "Content type within a message.",
                                    kContentTypeNames};
const py::EnumSpec kUpdateKindSpec{"UpdateKind", "The kind of streaming update from the agent.",
                                   kUpdateKindNames};

// Converts each element with the velnor::to_py overload for T. For example, a vector of three
// ContentBlocks becomes a Python list of three ContentBlock instances.
template <class T>
PyObject* list_to_py(const std::vector<T>& items) {
  // The list is created at its final length so that each slot can be filled in place. A failed
  // element conversion drops the partly filled list and returns null, leaving the Python error
  // from to_py set.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_py(items[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SetItem takes over the reference to item, so item is not released here.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace

// Enum values become instances of their Python enum classes through py::new_enum_instance. The
// record overloads below wrap a record in an instance of its class through py::new_instance.
PyObject* to_py(MessageRole v) { return py::new_enum_instance(v); }
PyObject* to_py(ContentType v) { return py::new_enum_instance(v); }
PyObject* to_py(UpdateKind v) { return py::new_enum_instance(v); }
PyObject* to_py(const Capabilities& v) { return py::new_instance(v); }
PyObject* to_py(const ContentBlock& v) { return py::new_instance(v); }
PyObject* to_py(const Message& v) { return py::new_instance(v); }
PyObject* to_py(const SessionUpdate& v) { return py::new_instance(v); }
PyObject* to_py(const ClientConfig& v) { return py::new_instance(v); }
PyObject* to_py(const ToolDefinition& v) { return py::new_instance(v); }
PyObject* to_py(const PermissionRequest& v) { return py::new_instance(v); }
PyObject* to_py(const PermissionResponse& v) { return py::new_instance(v); }
PyObject* to_py(const ResultMessage& v) { return py::new_instance(v); }
PyObject* to_py(const StreamEvent& v) { return py::new_instance(v); }
// The vector overloads go through list_to_py, which calls the element overloads above. This is how
// a Message's content field is read from Python as a list of ContentBlock objects.
PyObject* to_py(const std::vector<ContentBlock>& v) { return list_to_py(v); }
PyObject* to_py(const std::vector<Message>& v) { return list_to_py(v); }
PyObject* to_py(const std::vector<SessionUpdate>& v) { return list_to_py(v); }

namespace {

// ---- shared machinery of the records ----

// Field values to Python: plain values through the binding layer, enums and
// records through the overloads above.
template <class V>
PyObject* field_to_py(const V& v) {
  using py::to_py;
  using velnor::to_py;
  // Both using-declarations put py::to_py and velnor::to_py into one overload set, so a single
  // unqualified call picks the converter by the field's type. For example, Message::content
  // (std::vector<ContentBlock>) resolves to the vector overload defined above.
  return to_py(v);
}

// Serves as the getter of a read-only attribute. Member is a pointer to a data member of T, and
// the getset closure is ignored. The field is read inside py::with_shared and converted on every
// access, so reading msg.content twice builds two separate lists.
template <class T, auto Member>
PyObject* get_field(PyObject* self, void*) {
  return py::with_shared(self, [&] { return field_to_py(py::value_of<T>(self).*Member); });
}

// Installed as both tp_repr and tp_str by VELNOR_RECORD_SLOTS, so repr() and str() of a record
// give the same text from the repr overload for T.
template <class T>
PyObject* repr_of(PyObject* self) {
  return py::with_shared(self, [&] { return py::to_str(repr(py::value_of<T>(self))); });
}

// A copy of the record held by `o`, which must be an instance of T's class.
template <class T>
std::optional<T> extract_record(PyObject* o, const char* name, const char* class_name) {
  // The type is checked before any borrow is taken. raise_arg_type reports the argument name, the
  // expected class name and the object actually passed, and nullopt tells the caller that a Python
  // error is set.
  if (!py::is_instance<T>(o)) {
    py::raise_arg_type(name, class_name, o);
    return std::nullopt;
  }
  // The borrow guards only the copy below; if it cannot be acquired, nullopt is returned and the
  // record is not read.
  py::SharedBorrow b(o);
  if (!b.ok()) return std::nullopt;
  // The optional is constructed while b is still alive, so the returned record is a separate value
  // made under the borrow. Later changes to the Python object do not reach it.
  return py::value_of<T>(o);
}

// Copies of the records in a sequence of instances of T's class (not a str).
template <class T>
std::optional<std::vector<T>> extract_record_list(PyObject* o, const char* name,
                                                  const char* expected) {
  // str is rejected up front together with non-sequences because a string is itself a sequence.
  // Both cases get the same message, which names the expected type.
  if (!py::is_non_str_sequence(o)) {
    py::raise_arg_type(name, expected, o);
    return std::nullopt;
  }
  // A negative size means Python has already set an error, which is passed on as is.
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return std::nullopt;
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference. Ref takes ownership so that the item is released
    // at the end of each iteration or on an early return.
    py::Ref item = py::Ref::steal(PySequence_GetItem(o, i));
    if (!item) return std::nullopt;
    if (!py::is_instance<T>(item.get())) {
      // The error names the whole argument, not the offending element. Passing [block, 5]
      // therefore reports that the argument is not "a sequence of ContentBlock".
      py::raise_arg_type(name, expected, o);
      return std::nullopt;
    }
    // Each element is borrowed only while it is copied. The borrow ends with the loop body, before
    // the next element is fetched.
    py::SharedBorrow b(item.get());
    if (!b.ok()) return std::nullopt;
    out.push_back(py::value_of<T>(item.get()));
  }
  return out;
}

using OptText = std::optional<std::string>;
using py::Arg;

// Parameters whose omission gives their default.
template <py::Lit Name>
using FlagArg = Arg<Name, py::or_value<py::extract_flag, false>, "False">;
// Used for every OptText parameter of the constructors below, at the same position as that
// parameter.
template <py::Lit Name>
using OptTextArg = Arg<Name, py::extract_opt_text, "None">;

// Expands to the constructor slots from VELNOR_CONSTRUCTOR_SLOTS plus dealloc, repr, str and
// getset. Each slot array below then adds any extra slots (Message adds tp_methods) and the {0,
// nullptr} terminator that PyType_Spec requires.
#define VELNOR_RECORD_SLOTS(T, doc, Ctor, getset)                     \
  VELNOR_CONSTRUCTOR_SLOTS(Ctor, doc),                                \
      {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<T>)},       \
      {Py_tp_repr, reinterpret_cast<void*>(repr_of<T>)},              \
      {Py_tp_str, reinterpret_cast<void*>(repr_of<T>)}, {Py_tp_getset, getset}

// Defines a read-only attribute whose Python name is the stringized C++ member name, so renaming a
// member renames the attribute. Its setter is null, so CPython refuses assignment to it.
#define VELNOR_GET(T, field, doc) {#field, get_field<T, &T::field>, nullptr, doc, nullptr}
// Sentinel entry that ends every PyGetSetDef array.
#define VELNOR_GETSET_END {nullptr, nullptr, nullptr, nullptr, nullptr}

// ---- Capabilities ----

PyObject* capabilities_new(bool sessions, bool tools, bool proxy, std::vector<std::string> modes,
                           std::vector<std::string> models) {
  // The aggregate initializer follows the member order of Capabilities, and the Arg list below
  // must follow the parameter order of capabilities_new. Omitted flags fall back to false, and
  // omitted lists go through or_empty.
  return py::new_instance(
      Capabilities{sessions, tools, proxy, std::move(modes), std::move(models)});
}

using CapabilitiesNew =
    py::Constructor<"Capabilities", capabilities_new, FlagArg<"sessions">, FlagArg<"tools">,
                    FlagArg<"proxy">, Arg<"modes", py::or_empty<py::extract_text_list>, "...">,
                    Arg<"models", py::or_empty<py::extract_text_list>, "...">>;

// Every Capabilities attribute is read-only; changing one means building a new Capabilities.
PyGetSetDef g_capabilities_getset[] = {
    VELNOR_GET(Capabilities, sessions, "Whether the agent supports session management."),
    VELNOR_GET(Capabilities, tools, "Whether the agent supports tool registration via MCP."),
    VELNOR_GET(Capabilities, proxy, "Whether the agent supports proxy chains."),
    VELNOR_GET(Capabilities, modes,
               "Supported agent modes (e.g. \"ask\", \"code\", \"architect\")."),
    VELNOR_GET(Capabilities, models, "Supported model identifiers."),
    VELNOR_GETSET_END,
};

PyType_Slot g_capabilities_slots[] = {
    VELNOR_RECORD_SLOTS(Capabilities,
                        "Agent capabilities advertised during the `initialize` handshake.",
                        CapabilitiesNew, g_capabilities_getset),
    {0, nullptr},
};

// The spec as written leaves out Py_TPFLAGS_BASETYPE.
PyType_Spec g_capabilities_spec = {"Capabilities", 0, 0, Py_TPFLAGS_DEFAULT, g_capabilities_slots};

// ---- ContentBlock ----

PyObject* content_block_new(ContentType type, OptText text, OptText tool_name, OptText tool_input,
                            OptText tool_use_id) {
  // The Python keyword content_type maps onto the parameter type. Only content_type is required;
  // the four text fields default to None.
  return py::new_instance(ContentBlock{type, std::move(text), std::move(tool_name),
                                       std::move(tool_input), std::move(tool_use_id)});
}

using ContentBlockNew =
    py::Constructor<"ContentBlock", content_block_new,
                    Arg<"content_type", py::extract_enum<ContentType>>, OptTextArg<"text">,
                    OptTextArg<"tool_name">, OptTextArg<"tool_input">, OptTextArg<"tool_use_id">>;

// The attribute names come from the ContentBlock members through VELNOR_GET, so content_type must
// stay the member's name.
PyGetSetDef g_content_block_getset[] = {
    VELNOR_GET(ContentBlock, content_type, nullptr),
    VELNOR_GET(ContentBlock, text, nullptr),
    VELNOR_GET(ContentBlock, tool_name, nullptr),
    VELNOR_GET(ContentBlock, tool_input, nullptr),
    VELNOR_GET(ContentBlock, tool_use_id, nullptr),
    VELNOR_GETSET_END,
};

PyType_Slot g_content_block_slots[] = {
    VELNOR_RECORD_SLOTS(ContentBlock, "A single content block inside a [`Message`].",
                        ContentBlockNew, g_content_block_getset),
    {0, nullptr},
};

PyType_Spec g_content_block_spec = {"ContentBlock", 0, 0, Py_TPFLAGS_DEFAULT,
                                    g_content_block_slots};

// ---- Message ----

PyObject* message_new(MessageRole role, std::vector<ContentBlock> content, OptText session_id,
                      OptText stop_reason) {
  // role and content have no defaults, so both are required. session_id and stop_reason default to
  // None.
  return py::new_instance(
      Message{role, std::move(content), std::move(session_id), std::move(stop_reason)});
}

// Adapts extract_record_list to the two-argument form that Arg takes and fixes the wording of its
// error. Message(role, []) yields an empty content vector, while Message(role, "x") raises naming
// "a sequence of ContentBlock".
std::optional<std::vector<ContentBlock>> extract_content_list(PyObject* o, const char* name) {
  return extract_record_list<ContentBlock>(o, name, "a sequence of ContentBlock");
}

using MessageNew =
    py::Constructor<"Message", message_new, Arg<"role", py::extract_enum<MessageRole>>,
                    Arg<"content", extract_content_list>, OptTextArg<"session_id">,
                    OptTextArg<"stop_reason">>;

// Takes only self, so the Python method accepts no arguments. The text is computed by message_text
// under the shared borrow and then converted to str.
PyObject* message_text_method(PyObject* self) {
  return py::with_shared(self,
                         [&] { return py::to_str(message_text(py::value_of<Message>(self))); });
}

PyGetSetDef g_message_getset[] = {
    VELNOR_GET(Message, role, nullptr),
    VELNOR_GET(Message, content, nullptr),
    VELNOR_GET(Message, session_id, nullptr),
    VELNOR_GET(Message, stop_reason,
               "Why the prompt turn ended (e.g. \"EndTurn\", \"Cancelled\")."),
    VELNOR_GETSET_END,
};

// text is exposed as a method, not an attribute, so callers write msg.text().
PyMethodDef g_message_methods[] = {
    py::method<"text", message_text_method>(
        "Convenience: return concatenated text of all `Text` content blocks."),
    py::kMethodsEnd,
};

// Message is the only record here that adds a methods slot after the shared record slots.
PyType_Slot g_message_slots[] = {
    VELNOR_RECORD_SLOTS(Message, "A message exchanged between client and agent.", MessageNew,
                        g_message_getset),
    {Py_tp_methods, g_message_methods},
    {0, nullptr},
};

PyType_Spec g_message_spec = {"Message", 0, 0, Py_TPFLAGS_DEFAULT, g_message_slots};

// ---- SessionUpdate ----

// The text-or-None fields, in constructor order after `kind`.
std::optional<std::string> SessionUpdate::*const kUpdateTexts[] = {
    &SessionUpdate::text,           &SessionUpdate::tool_name,
    &SessionUpdate::tool_input,     &SessionUpdate::tool_use_id,
    &SessionUpdate::error,          &SessionUpdate::stop_reason,
    &SessionUpdate::tool_kind,      &SessionUpdate::tool_status,
    &SessionUpdate::tool_content,   &SessionUpdate::tool_locations,
    &SessionUpdate::mode_id,        &SessionUpdate::plan_json,
    &SessionUpdate::config_json,    &SessionUpdate::commands_json,
    &SessionUpdate::usage_json,     &SessionUpdate::session_info_json,
    &SessionUpdate::rate_limit_json,
};

// Takes the kind and the texts in kUpdateTexts order.
constexpr auto session_update_new = [](UpdateKind kind, auto... texts) -> PyObject* {
  // Checks that the constructor passes exactly 17 texts, one per entry of kUpdateTexts. It does
  // not check order: the OptTextArg list of SessionUpdateNew must name the fields in the same
  // order as kUpdateTexts.
  static_assert(sizeof...(texts) == std::size(kUpdateTexts));
  // The record starts default-constructed, and each listed field is then overwritten, including
  // with nullopt for every omitted argument.
  SessionUpdate update;
  update.kind = kind;
  // The comma fold runs strictly left to right, so i takes the values 0, 1, 2, … in step with the
  // pack. The first text lands in text and the seventeenth in rate_limit_json. For example,
  // SessionUpdate(kind, None, "Bash") sets tool_name to "Bash".
  std::size_t i = 0;
  ((update.*kUpdateTexts[i++] = std::move(texts)), ...);
  return py::new_instance(std::move(update));
};

using SessionUpdateNew = py::Constructor<
    "SessionUpdate", session_update_new, Arg<"kind", py::extract_enum<UpdateKind>>,
    OptTextArg<"text">, OptTextArg<"tool_name">, OptTextArg<"tool_input">,
    OptTextArg<"tool_use_id">, OptTextArg<"error">, OptTextArg<"stop_reason">,
    OptTextArg<"tool_kind">, OptTextArg<"tool_status">, OptTextArg<"tool_content">,
    OptTextArg<"tool_locations">, OptTextArg<"mode_id">, OptTextArg<"plan_json">,
    OptTextArg<"config_json">, OptTextArg<"commands_json">, OptTextArg<"usage_json">,
    OptTextArg<"session_info_json">, OptTextArg<"rate_limit_json">>;

// Exposes kind and all 17 text fields read-only. Each name must match a SessionUpdate member.
PyGetSetDef g_session_update_getset[] = {
    VELNOR_GET(SessionUpdate, kind, nullptr),
    VELNOR_GET(SessionUpdate, text, nullptr),
    VELNOR_GET(SessionUpdate, tool_name, nullptr),
    VELNOR_GET(SessionUpdate, tool_input, nullptr),
    VELNOR_GET(SessionUpdate, tool_use_id, nullptr),
    VELNOR_GET(SessionUpdate, error, nullptr),
    VELNOR_GET(SessionUpdate, stop_reason,
               "Why the prompt turn ended (end_turn, max_tokens, cancelled, etc.)."),
    VELNOR_GET(SessionUpdate, tool_kind, "Tool kind (read, edit, execute, etc.)."),
    VELNOR_GET(SessionUpdate, tool_status,
               "Tool status (pending, in_progress, completed, failed)."),
    VELNOR_GET(SessionUpdate, tool_content, "Tool output content as JSON string."),
    VELNOR_GET(SessionUpdate, tool_locations, "Tool file locations as JSON string."),
    VELNOR_GET(SessionUpdate, mode_id, "Current mode ID."),
    VELNOR_GET(SessionUpdate, plan_json, "Plan entries as JSON string."),
    VELNOR_GET(SessionUpdate, config_json, "Config options as JSON string."),
    VELNOR_GET(SessionUpdate, commands_json, "Available commands as JSON string."),
    VELNOR_GET(SessionUpdate, usage_json, "Token usage data as JSON string."),
    VELNOR_GET(SessionUpdate, session_info_json, "Session info as JSON string."),
    VELNOR_GET(SessionUpdate, rate_limit_json, "Rate limit event data as JSON string."),
    VELNOR_GETSET_END,
};

PyType_Slot g_session_update_slots[] = {
    VELNOR_RECORD_SLOTS(
        SessionUpdate, "A real-time streaming update from the agent during a session.",
        SessionUpdateNew, g_session_update_getset),
    {0, nullptr},
};

PyType_Spec g_session_update_spec = {"SessionUpdate", 0, 0, Py_TPFLAGS_DEFAULT,
                                     g_session_update_slots};

// ---- ClientConfig ----

PyObject* client_config_new(std::vector<std::string> command, OptText cwd,
                            std::optional<std::map<std::string, std::string>> env,
                            std::optional<std::uint64_t> timeout_secs) {
  // The record starts from ClientConfig's own defaults, and only the given parts are overwritten.
  // ClientConfig(["agent"]) therefore keeps the default env and timeout_secs.
  ClientConfig config;
  config.command = std::move(command);
  config.cwd = std::move(cwd);
  // if_given leaves env empty when it is omitted, so the default map is kept rather than cleared.
  if (env) config.env = std::move(*env);
  if (timeout_secs) config.timeout_secs = *timeout_secs;
  return py::new_instance(std::move(config));
}

// An omitted env or timeout keeps ClientConfig's own default.
using ClientConfigNew =
    py::Constructor<"ClientConfig", client_config_new, Arg<"command", py::extract_text_list>,
                    OptTextArg<"cwd">, Arg<"env", py::if_given<py::extract_text_map>, "...">,
                    Arg<"timeout_secs", py::if_given<py::extract_u64>, "30">>;

// Converts by the constructor's rule (before borrowing, since conversion may
// run Python code), then replaces the whole field. The closure is the name.
template <auto Member, auto Extract>
int set_config_field(PyObject* self, PyObject* value, void* closure) {
  // A null value means the attribute is being deleted (del cfg.cwd), which is refused; the field
  // stays as it is.
  if (!value) return py::refuse_delete();
  // The closure is the field's name, so a conversion error names the attribute. For example,
  // assigning a wrong type to cfg.cwd reports "cwd".
  auto v = Extract(value, static_cast<const char*>(closure));
  // On a failed conversion the field is left unchanged and -1 reports the Python error already
  // set.
  if (!v) return -1;
  // The exclusive section only moves the already-converted value in, so no Python code runs while
  // it is held.
  return py::with_exclusive(self, [&] {
    py::value_of<ClientConfig>(self).*Member = std::move(*v);
    return 0;
  });
}

// Unlike VELNOR_GET, this passes the stringized field name as the closure; the const_cast is
// needed because PyGetSetDef stores it as a non-const pointer. The setters use the bare
// extractors, not if_given, so assigning to env or timeout_secs requires a value.
#define VELNOR_GET_SET(field, extract, doc)                                               \
  {#field, get_field<ClientConfig, &ClientConfig::field>,                                 \
   set_config_field<&ClientConfig::field, extract>, doc, const_cast<char*>(#field)}

// All four ClientConfig attributes are writable; each setter converts with the same extractor
// named beside it.
PyGetSetDef g_client_config_getset[] = {
    VELNOR_GET_SET(command, py::extract_text_list,
                   "Shell command to spawn the agent (e.g. `[\"my-agent\", \"--acp\"]`)."),
    VELNOR_GET_SET(cwd, py::extract_opt_text, "Working directory for the spawned agent process."),
    VELNOR_GET_SET(env, py::extract_text_map,
                   "Additional environment variables passed to the agent."),
    VELNOR_GET_SET(timeout_secs, py::extract_u64, "Connection timeout in seconds."),
    VELNOR_GETSET_END,
};

PyType_Slot g_client_config_slots[] = {
    VELNOR_RECORD_SLOTS(ClientConfig, "Configuration for a velnor [`Client`] connection.",
                        ClientConfigNew, g_client_config_getset),
    {0, nullptr},
};

PyType_Spec g_client_config_spec = {"ClientConfig", 0, 0, Py_TPFLAGS_DEFAULT,
                                    g_client_config_slots};

// ---- ToolDefinition ----

PyObject* tool_definition_new(std::string name, std::string description,
                              std::string input_schema) {
  // All three arguments are required text, and none has a default.
  return py::new_instance(
      ToolDefinition{std::move(name), std::move(description), std::move(input_schema)});
}

using ToolDefinitionNew =
    py::Constructor<"ToolDefinition", tool_definition_new, Arg<"name", py::extract_text>,
                    Arg<"description", py::extract_text>, Arg<"input_schema", py::extract_text>>;

PyGetSetDef g_tool_definition_getset[] = {
    VELNOR_GET(ToolDefinition, name, nullptr),
    VELNOR_GET(ToolDefinition, description, nullptr),
    VELNOR_GET(ToolDefinition, input_schema, "JSON Schema string for the tool's input parameters."),
    VELNOR_GETSET_END,
};

PyType_Slot g_tool_definition_slots[] = {
    VELNOR_RECORD_SLOTS(ToolDefinition, "Schema definition for a tool exposed to the agent.",
                        ToolDefinitionNew, g_tool_definition_getset),
    {0, nullptr},
};

PyType_Spec g_tool_definition_spec = {"ToolDefinition", 0, 0, Py_TPFLAGS_DEFAULT,
                                      g_tool_definition_slots};

// ---- PermissionRequest ----

PyObject* permission_request_new(std::string tool_name, std::string tool_input,
                                 OptText tool_use_id, OptText session_id) {
  // request_json is always empty for requests built from Python. On such an object, options yields
  // [] and tool_kind, tool_status, raw_input, content and locations yield None.
  return py::new_instance(PermissionRequest{std::move(tool_name), std::move(tool_input),
                                            std::move(tool_use_id), std::move(session_id),
                                            std::nullopt});
}

using PermissionRequestNew =
    py::Constructor<"PermissionRequest", permission_request_new,
                    Arg<"tool_name", py::extract_text>, Arg<"tool_input", py::extract_text>,
                    OptTextArg<"tool_use_id">, OptTextArg<"session_id">>;

// The agent's request decoded with json.loads (None when there is none).
py::Ref decoded_request(PyObject* self) {
  // Callers must already hold the shared borrow; both callers below call this inside
  // py::with_shared.
  const auto& text = py::value_of<PermissionRequest>(self).request_json;
  // A missing request decodes to None, which the member helper then passes through.
  if (!text) return py::Ref::borrow(Py_None);
  // An empty Ref signals a failed import with a Python error set. After the first call Python
  // serves the json module from sys.modules.
  py::Ref json = py::Ref::steal(PyImport_ImportModule("json"));
  if (!json) return {};
  // "s#" passes the text with its length, and Python decodes it as UTF-8. Invalid JSON makes loads
  // raise, and the error surfaces from the attribute read. Nothing is cached, so every read
  // decodes the request again.
  return py::Ref::steal(PyObject_CallMethod(json.get(), "loads", "s#", text->data(),
                                            static_cast<Py_ssize_t>(text->size())));
}

// `key` of `object` if it is a dict holding it, else None (new reference).
PyObject* member(PyObject* object, const char* key) {
  // PyDict_GetItemString returns a borrowed reference and reports no errors. A null object, a
  // non-dict or a missing key all give None, and Py_NewRef turns the result into a new reference.
  PyObject* v = object && PyDict_Check(object) ? PyDict_GetItemString(object, key) : nullptr;
  return Py_NewRef(v ? v : Py_None);
}

// A member of the request's toolCall.
template <const char* Key>
PyObject* tool_call_member(PyObject* self, void*) {
  // Decodes the request, takes its toolCall, then takes Key from that; any missing or non-dict
  // level yields None. With request_json {"toolCall":{"kind":"edit"}}, tool_kind is "edit" and
  // tool_status is None.
  return py::with_shared(self, [&]() -> PyObject* {
    py::Ref request = decoded_request(self);
    if (!request) return nullptr;
    py::Ref call = py::Ref::steal(member(request.get(), "toolCall"));
    return member(call.get(), Key);
  });
}

// These are named arrays because a string literal cannot be a template argument, while a constexpr
// array can.
constexpr char kKind[] = "kind";
constexpr char kStatus[] = "status";
constexpr char kRawInput[] = "rawInput";
constexpr char kContent[] = "content";
constexpr char kLocations[] = "locations";

// The options offered, as dicts with "option_id", "name" and "kind".
PyObject* permission_options(PyObject* self, void*) {
  return py::with_shared(self, [&]() -> PyObject* {
    py::Ref request = decoded_request(self);
    if (!request) return nullptr;
    py::Ref options = py::Ref::steal(member(request.get(), "options"));
    py::Ref out = py::Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    // A missing or non-list "options" gives an empty list, not an error.
    if (!PyList_Check(options.get())) return out.release();
    // PyList_GetItem returns a borrowed entry, which is not released here.
    for (Py_ssize_t i = 0; i < PyList_Size(options.get()); ++i) {
      PyObject* o = PyList_GetItem(options.get(), i);
      // Keys are renamed to snake case, and any missing key becomes None.
      // {"optionId":"a1","name":"Allow","kind":"allow_once"} becomes
      // {"option_id":"a1","name":"Allow","kind":"allow_once"}, and a non-dict entry yields a dict
      // of three Nones.
      py::Ref id = py::Ref::steal(member(o, "optionId"));
      py::Ref name = py::Ref::steal(member(o, "name"));
      py::Ref kind = py::Ref::steal(member(o, "kind"));
      // The "O" format adds its own reference to each value, so the Refs still release theirs.
      py::Ref item = py::Ref::steal(Py_BuildValue("{sOsOsO}", "option_id", id.get(), "name",
                                                  name.get(), "kind", kind.get()));
      if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
    }
    return out.release();
  });
}

// The entries after request_json have no setter and are recomputed from request_json on every
// read.
PyGetSetDef g_permission_request_getset[] = {
    VELNOR_GET(PermissionRequest, tool_name, "The name of the tool the agent wants to use."),
    VELNOR_GET(PermissionRequest, tool_input, "JSON-serialized tool input parameters."),
    VELNOR_GET(PermissionRequest, tool_use_id, "Unique identifier for this tool use invocation."),
    VELNOR_GET(PermissionRequest, session_id, "Session in which the tool use occurs."),
    VELNOR_GET(PermissionRequest, request_json,
               "The agent's whole request as JSON text (None when not from an agent)."),
    {"options", permission_options, nullptr,
     "The options the agent offers: dicts with \"option_id\", \"name\" and \"kind\"\n"
     "(\"allow_once\", \"allow_always\", \"reject_once\" or \"reject_always\").",
     nullptr},
    {"tool_kind", tool_call_member<kKind>, nullptr,
     "The tool call's kind as the agent sent it (\"read\", \"edit\", \"execute\", ...), or None.",
     nullptr},
    {"tool_status", tool_call_member<kStatus>, nullptr,
     "The tool call's status as the agent sent it (\"pending\", ...), or None.", nullptr},
    {"raw_input", tool_call_member<kRawInput>, nullptr,
     "The tool call's raw input, decoded, or None.", nullptr},
    {"content", tool_call_member<kContent>, nullptr,
     "The tool call's content items (diffs, text, terminals), decoded, or None.", nullptr},
    {"locations", tool_call_member<kLocations>, nullptr,
     "The files the tool call touches, decoded, or None.", nullptr},
    VELNOR_GETSET_END,
};

PyType_Slot g_permission_request_slots[] = {
    VELNOR_RECORD_SLOTS(
        PermissionRequest,
        "A permission check request sent from agent to SDK via the control protocol.",
        PermissionRequestNew, g_permission_request_getset),
    {0, nullptr},
};

PyType_Spec g_permission_request_spec = {"PermissionRequest", 0, 0, Py_TPFLAGS_DEFAULT,
                                         g_permission_request_slots};

// ---- PermissionResponse ----

PyObject* permission_response_new(std::string decision, OptText reason) {
  // decision is stored as given, with no check here against particular values.
  return py::new_instance(PermissionResponse{std::move(decision), std::move(reason)});
}

using PermissionResponseNew =
    py::Constructor<"PermissionResponse", permission_response_new,
                    Arg<"decision", py::extract_text>, OptTextArg<"reason">>;

PyGetSetDef g_permission_response_getset[] = {
    VELNOR_GET(PermissionResponse, decision, "\"allow\" or \"deny\"."),
    VELNOR_GET(PermissionResponse, reason, "Reason for denial (if denied)."),
    VELNOR_GETSET_END,
};

PyType_Slot g_permission_response_slots[] = {
    VELNOR_RECORD_SLOTS(PermissionResponse, "The SDK's response to a permission check.",
                        PermissionResponseNew, g_permission_response_getset),
    {0, nullptr},
};

PyType_Spec g_permission_response_spec = {"PermissionResponse", 0, 0, Py_TPFLAGS_DEFAULT,
                                          g_permission_response_slots};

// ---- ResultMessage ----

PyObject* result_message_new(std::string subtype, std::uint64_t duration_ms, bool is_error,
                             std::uint32_t num_turns, std::string session_id,
                             std::optional<double> total_cost_usd, OptText result) {
  // The aggregate order must match ResultMessage's members. total_cost_usd and result default to
  // None, and every other argument is required.
  return py::new_instance(ResultMessage{std::move(subtype), duration_ms, is_error, num_turns,
                                        std::move(session_id), total_cost_usd,
                                        std::move(result)});
}

using ResultMessageNew =
    py::Constructor<"ResultMessage", result_message_new, Arg<"subtype", py::extract_text>,
                    Arg<"duration_ms", py::extract_u64>, Arg<"is_error", py::extract_flag>,
                    Arg<"num_turns", py::extract_u32>, Arg<"session_id", py::extract_text>,
                    Arg<"total_cost_usd", py::extract_opt_float, "None">, OptTextArg<"result">>;

PyGetSetDef g_result_message_getset[] = {
    VELNOR_GET(ResultMessage, subtype, "Result subtype (e.g. \"result\")."),
    VELNOR_GET(ResultMessage, duration_ms, "Total duration of the query in milliseconds."),
    VELNOR_GET(ResultMessage, is_error, "Whether the result represents an error."),
    VELNOR_GET(ResultMessage, num_turns, "Number of conversation turns consumed."),
    VELNOR_GET(ResultMessage, session_id, "Session identifier."),
    VELNOR_GET(ResultMessage, total_cost_usd, "Total cost in USD (if available)."),
    VELNOR_GET(ResultMessage, result, "The final result text (if available)."),
    VELNOR_GETSET_END,
};

PyType_Slot g_result_message_slots[] = {
    VELNOR_RECORD_SLOTS(ResultMessage,
                        "Final result message sent by the agent when a query completes.",
                        ResultMessageNew, g_result_message_getset),
    {0, nullptr},
};

PyType_Spec g_result_message_spec = {"ResultMessage", 0, 0, Py_TPFLAGS_DEFAULT,
                                     g_result_message_slots};

// ---- StreamEvent ----

PyObject* stream_event_new(std::string uuid, std::string session_id, std::string event) {
  // All three StreamEvent fields are required text.
  return py::new_instance(StreamEvent{std::move(uuid), std::move(session_id), std::move(event)});
}

using StreamEventNew =
    py::Constructor<"StreamEvent", stream_event_new, Arg<"uuid", py::extract_text>,
                    Arg<"session_id", py::extract_text>, Arg<"event", py::extract_text>>;

PyGetSetDef g_stream_event_getset[] = {
    VELNOR_GET(StreamEvent, uuid, "Unique identifier for this event."),
    VELNOR_GET(StreamEvent, session_id, "Session in which the event occurred."),
    VELNOR_GET(StreamEvent, event, "JSON-serialized event payload."),
    VELNOR_GETSET_END,
};

PyType_Slot g_stream_event_slots[] = {
    VELNOR_RECORD_SLOTS(StreamEvent, "A streaming event received from the agent during a query.",
                        StreamEventNew, g_stream_event_getset),
    {0, nullptr},
};

PyType_Spec g_stream_event_spec = {"StreamEvent", 0, 0, Py_TPFLAGS_DEFAULT, g_stream_event_slots};

}  // namespace

// Lets other binding code take a ClientConfig argument. It returns an independent record, and a
// wrong type raises naming "ClientConfig".
std::optional<ClientConfig> extract_client_config(PyObject* o, const char* name) {
  return extract_record<ClientConfig>(o, name, "ClientConfig");
}

std::optional<ToolDefinition> extract_tool_definition(PyObject* o, const char* name) {
  return extract_record<ToolDefinition>(o, name, "ToolDefinition");
}

// Builds each class in table order and adds it to the module under the given name. On the first
// failure it returns -1 at once, leaving earlier classes added and later ones never created.
int register_value_types(PyObject* module) {
  struct Entry {
    const char* name;
    PyObject* (*create)();
  };
  // The table fixes the module's class order. Each enum is created before the first record that
  // uses it: MessageRole and ContentType before ContentBlock, and UpdateKind before SessionUpdate.
  static const Entry kClasses[] = {
      {"Capabilities", [] { return py::create_type<Capabilities>(&g_capabilities_spec); }},
      {"MessageRole", [] { return py::create_enum_type<MessageRole>(kMessageRoleSpec); }},
      {"ContentType", [] { return py::create_enum_type<ContentType>(kContentTypeSpec); }},
      {"ContentBlock", [] { return py::create_type<ContentBlock>(&g_content_block_spec); }},
      {"Message", [] { return py::create_type<Message>(&g_message_spec); }},
      {"UpdateKind", [] { return py::create_enum_type<UpdateKind>(kUpdateKindSpec); }},
      {"SessionUpdate", [] { return py::create_type<SessionUpdate>(&g_session_update_spec); }},
      {"ClientConfig", [] { return py::create_type<ClientConfig>(&g_client_config_spec); }},
      {"ToolDefinition", [] { return py::create_type<ToolDefinition>(&g_tool_definition_spec); }},
      {"PermissionRequest",
       [] { return py::create_type<PermissionRequest>(&g_permission_request_spec); }},
      {"PermissionResponse",
       [] { return py::create_type<PermissionResponse>(&g_permission_response_spec); }},
      {"ResultMessage", [] { return py::create_type<ResultMessage>(&g_result_message_spec); }},
      {"StreamEvent", [] { return py::create_type<StreamEvent>(&g_stream_event_spec); }},
  };
  for (const Entry& e : kClasses) {
    // create() runs only when its entry is reached, so a failure stops the creation of later
    // types.
    if (py::add_type(module, e.name, e.create()) < 0) return -1;
  }
  return 0;
}

}  // namespace velnor
