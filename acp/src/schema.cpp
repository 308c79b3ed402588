/*
 * Converts the agent protocol's messages to and from `Json`, using `to_json` and `from_json`
 * overloads that the JSON library finds by argument lookup. Required members go through
 * `req`-style helpers, which throw `std::invalid_argument` by way of `fail`. Optional members go
 * through `lenient_*` helpers, which read null or malformed values as absent. Enums map to wire
 * strings by position in name tables. Session updates are chosen by their `sessionUpdate` tag, and
 * unknown tags are kept whole instead of being rejected. Content blocks and many nested items are
 * checked but stored as raw JSON, so members this code does not read survive a round trip.
 */
#include "acp/schema.hpp"

#include <stdexcept>

namespace velnor::schema {

using namespace vantle;

namespace {

// Every strict parse failure in this file comes out as `std::invalid_argument` carrying this
// message.
[[noreturn]] void fail(std::string what) { throw std::invalid_argument(std::move(what)); }

void expect_object(const Json& j, std::string_view type) {
  if (!j.is_object()) fail("expected an object for " + std::string(type));
}

// A member; JSON null counts as absent.
const Json* opt(const Json& j, std::string_view key) {
  auto it = j.find(key);
  // Treating null as missing means `req` also fails on an explicit null.
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}
const Json& req(const Json& j, std::string_view key) {
  const Json* v = opt(j, key);
  if (!v) fail("missing field `" + std::string(key) + "`");
  return *v;
}
// Fails on a missing, null or non-string member.
std::string req_str(const Json& j, std::string_view key) {
  const Json& v = req(j, key);
  if (!v.is_string()) fail("field `" + std::string(key) + "` is not a string");
  return v.get<std::string>();
}
// "Default on error" members: a malformed value reads as absent.
std::optional<std::string> lenient_str(const Json& j, std::string_view key) {
  const Json* v = opt(j, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
// Only a real boolean `true` reads as true; `1` or `"true"` read as false.
bool lenient_bool(const Json& j, std::string_view key) {
  const Json* v = opt(j, key);
  return v && v->is_boolean() && v->get<bool>();
}
Meta lenient_meta(const Json& j) {
  const Json* v = opt(j, "_meta");
  if (!v || !v->is_object()) return std::nullopt;
  return *v;
}
std::optional<Json> lenient_any(const Json& j, std::string_view key) {
  const Json* v = opt(j, key);
  if (!v) return std::nullopt;
  return *v;
}
std::optional<Json> lenient_object(const Json& j, std::string_view key) {
  const Json* v = opt(j, key);
  if (!v || !v->is_object()) return std::nullopt;
  return *v;
}
// Arrays whose invalid items are skipped, and which read as empty when malformed.
template <class Valid>
std::vector<Json> lenient_items(const Json& j, std::string_view key, Valid valid) {
  std::vector<Json> out;
  const Json* v = opt(j, key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v) {
    if (valid(item)) out.push_back(item);
  }
  return out;
}
// Each listed key must be present, non-null and a string, and the item must be an object.
bool has_strings(const Json& item, std::initializer_list<std::string_view> keys) {
  if (!item.is_object()) return false;
  for (auto k : keys) {
    const Json* v = opt(item, k);
    if (!v || !v->is_string()) return false;
  }
  return true;
}
bool is_object(const Json& item) { return item.is_object(); }
std::uint64_t req_u64(const Json& j, std::string_view key) {
  const Json& v = req(j, key);
  // Negative numbers and floats fail this test; for example `-1` and `5.0` are rejected and `5` is
  // accepted.
  if (!v.is_number_unsigned()) fail("field `" + std::string(key) + "` is not an unsigned integer");
  return v.get<std::uint64_t>();
}
std::uint16_t req_u16(const Json& j, std::string_view key) {
  auto v = req_u64(j, key);
  // For example, 65535 is accepted and 65536 throws.
  if (v > 0xFFFF) fail("field `" + std::string(key) + "` out of range");
  return static_cast<std::uint16_t>(v);
}

void put_meta(Json& j, const Meta& meta) {
  if (meta) j["_meta"] = *meta;
}
Json array_of(const std::vector<Json>& items) {
  Json a = Json::array();
  for (const auto& i : items) a.push_back(i);
  return a;
}

// The index of the matching name is cast to the enum, so enumerator order must follow the table
// order. An unknown name or a non-string throws.
template <class E, std::size_t N>
E enum_from(const Json& j, const std::string_view (&names)[N], std::string_view type) {
  if (!j.is_string()) fail("expected a string for " + std::string(type));
  const auto& s = j.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == s) return static_cast<E>(i);
  }
  fail("unknown variant `" + s + "` of " + std::string(type));
}

// Each table is listed in the same order as its enum, and both `enum_from` and `wire_name` rely on
// this.
constexpr std::string_view kToolKinds[] = {"read",    "edit",  "delete", "move",        "search",
                                           "execute", "think", "fetch",  "switch_mode", "other"};
constexpr std::string_view kStatuses[] = {"pending", "in_progress", "completed", "failed"};
constexpr std::string_view kStopReasons[] = {"end_turn", "max_tokens", "max_turn_requests",
                                             "refusal", "cancelled"};
constexpr std::string_view kOptionKinds[] = {"allow_once", "allow_always", "reject_once",
                                             "reject_always"};

template <class E, std::size_t N>
std::optional<E> lenient_enum(const Json& j, std::string_view key, const std::string_view (&names)[N]) {
  const Json* v = opt(j, key);
  if (!v || !v->is_string()) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == v->get_ref<const std::string&>()) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- enums

std::string_view wire_name(ToolKind v) { return kToolKinds[static_cast<int>(v)]; }
std::string_view wire_name(ToolCallStatus v) { return kStatuses[static_cast<int>(v)]; }
std::string_view wire_name(StopReason v) { return kStopReasons[static_cast<int>(v)]; }
std::string_view wire_name(PermissionOptionKind v) {
  // `Other` has no table entry, so it maps to an empty view. `PermissionOption` writes
  // `other_kind` instead.
  if (v == PermissionOptionKind::Other) return {};
  return kOptionKinds[static_cast<int>(v)];
}
void to_json(Json& j, ToolKind v) { j = std::string(wire_name(v)); }
void from_json(const Json& j, ToolKind& v) { v = enum_from<ToolKind>(j, kToolKinds, "ToolKind"); }
void to_json(Json& j, ToolCallStatus v) { j = std::string(wire_name(v)); }
void from_json(const Json& j, ToolCallStatus& v) {
  v = enum_from<ToolCallStatus>(j, kStatuses, "ToolCallStatus");
}
void to_json(Json& j, StopReason v) { j = std::string(wire_name(v)); }
void from_json(const Json& j, StopReason& v) { v = enum_from<StopReason>(j, kStopReasons, "StopReason"); }
void to_json(Json& j, PermissionOptionKind v) { j = std::string(wire_name(v)); }
void from_json(const Json& j, PermissionOptionKind& v) {
  v = enum_from<PermissionOptionKind>(j, kOptionKinds, "PermissionOptionKind");
}

// ---------------------------------------------------------------- content

ContentBlock ContentBlock::text_block(std::string text) {
  // `type` is cached beside the raw object so `text()` and checks need not reparse `value`.
  return ContentBlock{"text", Json{{"type", "text"}, {"text", std::move(text)}}};
}

std::optional<std::string_view> ContentBlock::text() const {
  if (type != "text") return std::nullopt;
  // `from_json` made sure a text block has a string `text`; a block built another way without it
  // would make `at` throw.
  return std::string_view(value.at("text").get_ref<const std::string&>());
}

void to_json(Json& j, const ContentBlock& v) { j = v.value; }

// Checks only the members each type requires, then stores the whole object. An image block with an
// extra `uri` member, for example, keeps that member.
void from_json(const Json& j, ContentBlock& v) {
  expect_object(j, "ContentBlock");
  std::string type = req_str(j, "type");
  if (type == "text") {
    req_str(j, "text");
  } else if (type == "image" || type == "audio") {
    req_str(j, "data");
    req_str(j, "mimeType");
  } else if (type == "resource_link") {
    req_str(j, "name");
    req_str(j, "uri");
  } else if (type == "resource") {
    // The inner resource object is not checked beyond being an object.
    if (!req(j, "resource").is_object()) fail("field `resource` is not an object");
  } else {
    fail("unknown variant `" + type + "` of ContentBlock");
  }
  v.type = std::move(type);
  v.value = j;
}

// ---------------------------------------------------------------- initialize

void to_json(Json& j, const Implementation& v) {
  j = Json{{"name", v.name}, {"version", v.version}};
  if (v.title) j["title"] = *v.title;
  put_meta(j, v.meta);
}
// `name` and `version` are strict, while a bad `title` or `_meta` just reads as absent.
void from_json(const Json& j, Implementation& v) {
  expect_object(j, "Implementation");
  v.name = req_str(j, "name");
  v.version = req_str(j, "version");
  v.title = lenient_str(j, "title");
  v.meta = lenient_meta(j);
}

namespace {
// Any failure inside a present `clientInfo` or `agentInfo` gives `nullopt`, so it cannot fail the
// message around it.
std::optional<Implementation> lenient_implementation(const Json& j, std::string_view key) {
  const Json* v = opt(j, key);
  if (!v) return std::nullopt;
  try {
    return v->get<Implementation>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

void to_json(Json& j, const ClientCapabilities& v) {
  // `fs`, `terminal` and `auth` are always written, and the optional sections only when set.
  j = Json{{"fs", Json{{"readTextFile", v.fs.read_text_file}, {"writeTextFile", v.fs.write_text_file}}},
           {"terminal", v.terminal},
           {"auth", v.auth}};
  if (v.fs.meta) j["fs"]["_meta"] = *v.fs.meta;
  if (v.session) j["session"] = *v.session;
  if (v.elicitation) j["elicitation"] = *v.elicitation;
  put_meta(j, v.meta);
}
void from_json(const Json& j, ClientCapabilities& v) {
  // Resetting first means a non-object, or any missing member, leaves that part at its default.
  v = ClientCapabilities{};
  if (!j.is_object()) return;  // default on error
  if (const Json* fs = opt(j, "fs"); fs && fs->is_object()) {
    v.fs.read_text_file = lenient_bool(*fs, "readTextFile");
    v.fs.write_text_file = lenient_bool(*fs, "writeTextFile");
    v.fs.meta = lenient_meta(*fs);
  }
  v.terminal = lenient_bool(j, "terminal");
  // `auth` changes only when it is an object; otherwise the default from the reset stays.
  if (auto a = lenient_object(j, "auth")) v.auth = *a;
  v.session = lenient_object(j, "session");
  v.elicitation = lenient_object(j, "elicitation");
  v.meta = lenient_meta(j);
}

void to_json(Json& j, const AgentCapabilities& v) {
  j = Json{{"loadSession", v.load_session},
           {"promptCapabilities", Json{{"image", v.prompt_capabilities.image},
                                       {"audio", v.prompt_capabilities.audio},
                                       {"embeddedContext", v.prompt_capabilities.embedded_context}}},
           {"mcpCapabilities", Json{{"http", v.mcp_capabilities.http}, {"sse", v.mcp_capabilities.sse}}},
           {"sessionCapabilities", v.session_capabilities},
           {"auth", v.auth}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, AgentCapabilities& v) {
  // Same lenient pattern as `ClientCapabilities`: a non-object gives all defaults, and each flag
  // reads false unless it is a true boolean.
  v = AgentCapabilities{};
  if (!j.is_object()) return;  // default on error
  v.load_session = lenient_bool(j, "loadSession");
  if (const Json* p = opt(j, "promptCapabilities"); p && p->is_object()) {
    v.prompt_capabilities.image = lenient_bool(*p, "image");
    v.prompt_capabilities.audio = lenient_bool(*p, "audio");
    v.prompt_capabilities.embedded_context = lenient_bool(*p, "embeddedContext");
  }
  if (const Json* m = opt(j, "mcpCapabilities"); m && m->is_object()) {
    v.mcp_capabilities.http = lenient_bool(*m, "http");
    v.mcp_capabilities.sse = lenient_bool(*m, "sse");
  }
  if (auto s = lenient_object(j, "sessionCapabilities")) v.session_capabilities = *s;
  if (auto a = lenient_object(j, "auth")) v.auth = *a;
  v.meta = lenient_meta(j);
}

void to_json(Json& j, const InitializeRequest& v) {
  j = Json{{"protocolVersion", v.protocol_version}, {"clientCapabilities", v.client_capabilities}};
  if (v.client_info) j["clientInfo"] = *v.client_info;
  put_meta(j, v.meta);
}
void from_json(const Json& j, InitializeRequest& v) {
  expect_object(j, "InitializeRequest");
  // The version must be an unsigned integer that fits in 16 bits, or parsing fails.
  v.protocol_version = req_u16(j, "protocolVersion");
  v.client_capabilities = ClientCapabilities{};
  // An absent, null or malformed `clientCapabilities` all give the defaults, because that
  // `from_json` never throws.
  if (const Json* c = opt(j, "clientCapabilities")) from_json(*c, v.client_capabilities);
  v.client_info = lenient_implementation(j, "clientInfo");
  v.meta = lenient_meta(j);
}

void to_json(Json& j, const InitializeResponse& v) {
  j = Json{{"protocolVersion", v.protocol_version},
           {"agentCapabilities", v.agent_capabilities},
           {"authMethods", array_of(v.auth_methods)}};
  if (v.agent_info) j["agentInfo"] = *v.agent_info;
  put_meta(j, v.meta);
}
void from_json(const Json& j, InitializeResponse& v) {
  expect_object(j, "InitializeResponse");
  v.protocol_version = req_u16(j, "protocolVersion");
  v.agent_capabilities = AgentCapabilities{};
  if (const Json* c = opt(j, "agentCapabilities")) from_json(*c, v.agent_capabilities);
  // Non-object entries are dropped; the raw result is still kept in `Handshake` through
  // `RunOrder`.
  v.auth_methods = lenient_items(j, "authMethods", is_object);
  v.agent_info = lenient_implementation(j, "agentInfo");
  v.meta = lenient_meta(j);
}

// ---------------------------------------------------------------- sessions

void to_json(Json& j, const NewSessionRequest& v) {
  j = Json{{"cwd", v.cwd}, {"mcpServers", array_of(v.mcp_servers)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, NewSessionRequest& v) {
  expect_object(j, "NewSessionRequest");
  v.cwd = req_str(j, "cwd");
  // `mcpServers` must be present and non-null, yet its contents are lenient: a non-array reads as
  // empty.
  req(j, "mcpServers");
  v.mcp_servers = lenient_items(j, "mcpServers", is_object);
  v.meta = lenient_meta(j);
}

void to_json(Json& j, const NewSessionResponse& v) {
  j = Json{{"sessionId", v.session_id}};
  if (v.modes) j["modes"] = *v.modes;
  if (v.config_options) j["configOptions"] = *v.config_options;
  put_meta(j, v.meta);
}
void from_json(const Json& j, NewSessionResponse& v) {
  expect_object(j, "NewSessionResponse");
  v.session_id = req_str(j, "sessionId");
  v.modes = lenient_object(j, "modes");
  // `configOptions` is set only when it is an array, with non-object items dropped. The explicit
  // reset matters because `v` is not cleared on entry.
  if (const Json* c = opt(j, "configOptions"); c && c->is_array()) {
    v.config_options = array_of(lenient_items(j, "configOptions", is_object));
  } else {
    v.config_options.reset();
  }
  v.meta = lenient_meta(j);
}

void to_json(Json& j, const LoadSessionRequest& v) {
  j = Json{{"sessionId", v.session_id}, {"cwd", v.cwd}, {"mcpServers", array_of(v.mcp_servers)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, LoadSessionRequest& v) {
  expect_object(j, "LoadSessionRequest");
  v.session_id = req_str(j, "sessionId");
  v.cwd = req_str(j, "cwd");
  req(j, "mcpServers");
  v.mcp_servers = lenient_items(j, "mcpServers", is_object);
  v.meta = lenient_meta(j);
}

void to_json(Json& j, const LoadSessionResponse& v) {
  j = Json::object();
  if (v.modes) j["modes"] = *v.modes;
  if (v.config_options) j["configOptions"] = *v.config_options;
  put_meta(j, v.meta);
}
void from_json(const Json& j, LoadSessionResponse& v) {
  v = LoadSessionResponse{};
  // A null result is accepted and read as an empty response.
  if (j.is_null()) return;
  expect_object(j, "LoadSessionResponse");
  v.modes = lenient_object(j, "modes");
  if (const Json* c = opt(j, "configOptions"); c && c->is_array()) {
    v.config_options = array_of(lenient_items(j, "configOptions", is_object));
  }
  v.meta = lenient_meta(j);
}

void to_json(Json& j, const PromptRequest& v) {
  Json prompt = Json::array();
  // Blocks are written from their stored raw objects, so any extra members go out unchanged.
  for (const auto& b : v.prompt) prompt.push_back(b.value);
  j = Json{{"sessionId", v.session_id}, {"prompt", std::move(prompt)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, PromptRequest& v) {
  expect_object(j, "PromptRequest");
  v.session_id = req_str(j, "sessionId");
  const Json& p = req(j, "prompt");
  if (!p.is_array()) fail("field `prompt` is not an array");
  v.prompt.clear();
  // Each block is checked strictly; one bad block fails the whole request.
  for (const auto& b : p) v.prompt.push_back(b.get<ContentBlock>());
  v.meta = lenient_meta(j);
}

void to_json(Json& j, const PromptResponse& v) {
  j = Json{{"stopReason", v.stop_reason}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, PromptResponse& v) {
  expect_object(j, "PromptResponse");
  // An unknown stop reason fails the response; it has no fallback value.
  v.stop_reason = req(j, "stopReason").get<StopReason>();
  v.meta = lenient_meta(j);
}

void to_json(Json& j, const SetSessionModeRequest& v) {
  j = Json{{"sessionId", v.session_id}, {"modeId", v.mode_id}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, SetSessionModeRequest& v) {
  expect_object(j, "SetSessionModeRequest");
  v.session_id = req_str(j, "sessionId");
  v.mode_id = req_str(j, "modeId");
  v.meta = lenient_meta(j);
}

void to_json(Json& j, const SetSessionModeResponse& v) {
  j = Json::object();
  put_meta(j, v.meta);
}
void from_json(const Json& j, SetSessionModeResponse& v) {
  v = SetSessionModeResponse{};
  // As with `LoadSessionResponse`, a null result reads as an empty response.
  if (j.is_null()) return;
  expect_object(j, "SetSessionModeResponse");
  v.meta = lenient_meta(j);
}

void to_json(Json& j, const CancelNotification& v) {
  j = Json{{"sessionId", v.session_id}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, CancelNotification& v) {
  expect_object(j, "CancelNotification");
  v.session_id = req_str(j, "sessionId");
  v.meta = lenient_meta(j);
}

// ---------------------------------------------------------------- session updates

namespace {
// An entry needs string `content`, `priority` and `status` from the lists below. The status list
// has no "failed", so entries with that status are dropped.
bool valid_plan_entry(const Json& e) {
  if (!has_strings(e, {"content", "priority", "status"})) return false;
  static constexpr std::string_view kPriorities[] = {"high", "medium", "low"};
  static constexpr std::string_view kEntryStatus[] = {"pending", "in_progress", "completed"};
  auto in = [](const std::string& s, const auto& list) {
    for (auto n : list) if (n == s) return true;
    return false;
  };
  return in(e["priority"].get_ref<const std::string&>(), kPriorities) &&
         in(e["status"].get_ref<const std::string&>(), kEntryStatus);
}
bool valid_command(const Json& c) { return has_strings(c, {"name", "description"}); }
bool valid_location(const Json& l) { return has_strings(l, {"path"}); }
bool valid_tool_content(const Json& c) { return has_strings(c, {"type"}); }

void chunk_from(const Json& j, ContentChunk& c) {
  // A chunk's content is strict: a malformed block fails the whole update.
  c.content = req(j, "content").get<ContentBlock>();
  c.message_id = lenient_any(j, "messageId");
  c.meta = lenient_meta(j);
}
void chunk_to(Json& j, const ContentChunk& c) {
  j["content"] = c.content.value;
  if (c.message_id) j["messageId"] = *c.message_id;
  put_meta(j, c.meta);
}
// Tells an absent member (`nullopt`) from an array that filters down to empty, so `to_json` writes
// the member back only when it was an array.
std::optional<std::vector<Json>> lenient_items_opt(const Json& j, std::string_view key,
                                                   bool (*valid)(const Json&)) {
  const Json* v = opt(j, key);
  if (!v || !v->is_array()) return std::nullopt;
  return lenient_items(j, key, valid);
}
}  // namespace

void to_json(Json& j, const ToolCall& v) {
  j = Json{{"toolCallId", v.tool_call_id}, {"title", v.title}, {"kind", v.kind}, {"status", v.status}};
  // Empty arrays are left out, so a `"content": []` that was read in is not written back.
  if (!v.content.empty()) j["content"] = array_of(v.content);
  if (!v.locations.empty()) j["locations"] = array_of(v.locations);
  if (v.raw_input) j["rawInput"] = *v.raw_input;
  if (v.raw_output) j["rawOutput"] = *v.raw_output;
  put_meta(j, v.meta);
}
void from_json(const Json& j, ToolCall& v) {
  expect_object(j, "ToolCall");
  v.tool_call_id = req_str(j, "toolCallId");
  v.title = req_str(j, "title");
  // A missing or unknown `kind` reads as `Other`, and a missing or unknown `status` reads as
  // `Pending`, so only the id and the title are strict.
  v.kind = lenient_enum<ToolKind>(j, "kind", kToolKinds).value_or(ToolKind::Other);
  v.status = lenient_enum<ToolCallStatus>(j, "status", kStatuses).value_or(ToolCallStatus::Pending);
  v.content = lenient_items(j, "content", valid_tool_content);
  v.locations = lenient_items(j, "locations", valid_location);
  v.raw_input = lenient_any(j, "rawInput");
  v.raw_output = lenient_any(j, "rawOutput");
  v.meta = lenient_meta(j);
}

void to_json(Json& j, const ToolCallUpdate& v) {
  j = Json{{"toolCallId", v.tool_call_id}};
  if (v.title) j["title"] = *v.title;
  if (v.kind) j["kind"] = *v.kind;
  if (v.status) j["status"] = *v.status;
  if (v.content) j["content"] = array_of(*v.content);
  if (v.locations) j["locations"] = array_of(*v.locations);
  if (v.raw_input) j["rawInput"] = *v.raw_input;
  if (v.raw_output) j["rawOutput"] = *v.raw_output;
  put_meta(j, v.meta);
}
void from_json(const Json& j, ToolCallUpdate& v) {
  expect_object(j, "ToolCallUpdate");
  v.tool_call_id = req_str(j, "toolCallId");
  v.title = lenient_str(j, "title");
  v.kind = lenient_enum<ToolKind>(j, "kind", kToolKinds);
  v.status = lenient_enum<ToolCallStatus>(j, "status", kStatuses);
  v.content = lenient_items_opt(j, "content", valid_tool_content);
  v.locations = lenient_items_opt(j, "locations", valid_location);
  v.raw_input = lenient_any(j, "rawInput");
  v.raw_output = lenient_any(j, "rawOutput");
  v.meta = lenient_meta(j);
}

// Each branch writes its members first and the tag last, and `chunk_to` expects `j` to be the
// empty object made here.
void update_to_json(Json& j, const SessionUpdate& update) {
  j = Json::object();
  std::visit(
      [&](const auto& u) {
        using T = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<T, UserMessageChunk>) {
          chunk_to(j, u);
          j["sessionUpdate"] = "user_message_chunk";
        } else if constexpr (std::is_same_v<T, AgentMessageChunk>) {
          chunk_to(j, u);
          j["sessionUpdate"] = "agent_message_chunk";
        } else if constexpr (std::is_same_v<T, AgentThoughtChunk>) {
          chunk_to(j, u);
          j["sessionUpdate"] = "agent_thought_chunk";
        } else if constexpr (std::is_same_v<T, ToolCall>) {
          to_json(j, u);
          j["sessionUpdate"] = "tool_call";
        } else if constexpr (std::is_same_v<T, ToolCallUpdate>) {
          to_json(j, u);
          j["sessionUpdate"] = "tool_call_update";
        } else if constexpr (std::is_same_v<T, Plan>) {
          j["entries"] = array_of(u.entries);
          put_meta(j, u.meta);
          j["sessionUpdate"] = "plan";
        } else if constexpr (std::is_same_v<T, AvailableCommandsUpdate>) {
          j["availableCommands"] = array_of(u.available_commands);
          put_meta(j, u.meta);
          j["sessionUpdate"] = "available_commands_update";
        } else if constexpr (std::is_same_v<T, CurrentModeUpdate>) {
          j["currentModeId"] = u.current_mode_id;
          put_meta(j, u.meta);
          j["sessionUpdate"] = "current_mode_update";
        } else if constexpr (std::is_same_v<T, ConfigOptionUpdate>) {
          j["configOptions"] = array_of(u.config_options);
          put_meta(j, u.meta);
          j["sessionUpdate"] = "config_option_update";
        } else if constexpr (std::is_same_v<T, SessionInfoUpdate>) {
          if (u.title) j["title"] = *u.title;
          if (u.updated_at) j["updatedAt"] = *u.updated_at;
          put_meta(j, u.meta);
          j["sessionUpdate"] = "session_info_update";
        } else if constexpr (std::is_same_v<T, UsageUpdate>) {
          j["used"] = u.used;
          j["size"] = u.size;
          if (u.cost) j["cost"] = Json{{"amount", u.cost->amount}, {"currency", u.cost->currency}};
          put_meta(j, u.meta);
          j["sessionUpdate"] = "usage_update";
        } else {
          // An unknown update is written back as the original object, which still carries its own
          // tag.
          j = u.value;
        }
      },
      update);
}

// The tag is required, but an unknown tag is kept as `UnknownSessionUpdate` instead of failing.
SessionUpdate update_from_json(const Json& j) {
  expect_object(j, "SessionUpdate");
  const std::string tag = req_str(j, "sessionUpdate");
  if (tag == "user_message_chunk") {
    UserMessageChunk c;
    chunk_from(j, c);
    return c;
  }
  if (tag == "agent_message_chunk") {
    AgentMessageChunk c;
    chunk_from(j, c);
    return c;
  }
  if (tag == "agent_thought_chunk") {
    AgentThoughtChunk c;
    chunk_from(j, c);
    return c;
  }
  if (tag == "tool_call") return j.get<ToolCall>();
  if (tag == "tool_call_update") return j.get<ToolCallUpdate>();
  if (tag == "plan") {
    // `entries` must be present, but entries that fail `valid_plan_entry` are silently dropped.
    req(j, "entries");
    return Plan{lenient_items(j, "entries", valid_plan_entry), lenient_meta(j)};
  }
  if (tag == "available_commands_update") {
    req(j, "availableCommands");
    return AvailableCommandsUpdate{lenient_items(j, "availableCommands", valid_command),
                                   lenient_meta(j)};
  }
  if (tag == "current_mode_update") {
    return CurrentModeUpdate{req_str(j, "currentModeId"), lenient_meta(j)};
  }
  if (tag == "config_option_update") {
    req(j, "configOptions");
    return ConfigOptionUpdate{lenient_items(j, "configOptions", is_object), lenient_meta(j)};
  }
  if (tag == "session_info_update") {
    return SessionInfoUpdate{lenient_str(j, "title"), lenient_str(j, "updatedAt"), lenient_meta(j)};
  }
  if (tag == "usage_update") {
    UsageUpdate u;
    u.used = req_u64(j, "used");
    u.size = req_u64(j, "size");
    // The cost is kept only when `amount` is a number and `currency` is a string; otherwise it is
    // silently dropped.
    if (const Json* c = opt(j, "cost"); c && c->is_object()) {
      const Json* amount = opt(*c, "amount");
      const Json* currency = opt(*c, "currency");
      if (amount && amount->is_number() && currency && currency->is_string()) {
        u.cost = Cost{amount->get<double>(), currency->get<std::string>()};
      }
    }
    u.meta = lenient_meta(j);
    return u;
  }
  return UnknownSessionUpdate{tag, j};
}

void to_json(Json& j, const SessionNotification& v) {
  Json update;
  update_to_json(update, v.update);
  j = Json{{"sessionId", v.session_id}, {"update", std::move(update)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, SessionNotification& v) {
  expect_object(j, "SessionNotification");
  v.session_id = req_str(j, "sessionId");
  v.update = update_from_json(req(j, "update"));
  v.meta = lenient_meta(j);
}

std::optional<JrResult<AgentNotification>> AgentNotification::parse_notification(
    std::string_view method, const Json& params) {
  // Checked first because `method.front()` below must not run on an empty view. `nullopt` means
  // the method is not one this parser handles.
  if (method.empty()) return std::nullopt;
  if (method == SessionNotification::kMethod) {
    auto n = json_cast<SessionNotification>(params);
    if (!n) return JrResult<AgentNotification>(std::unexpected(std::move(n.error())));
    return JrResult<AgentNotification>(AgentNotification{std::move(*n)});
  }
  // Underscore methods become extension notifications with the prefix removed, so `_x/y` gets the
  // name `x/y`, and the params are kept as text.
  if (method.front() == '_') {
    auto text = to_python_json_text(params);
    if (!text) return JrResult<AgentNotification>(std::unexpected(parse_error()));
    return JrResult<AgentNotification>(
        AgentNotification{ExtNotification{std::string(method.substr(1)), std::move(*text)}});
  }
  return std::nullopt;
}

void to_json(Json& j, const AgentNotification& v) {
  if (auto* s = std::get_if<SessionNotification>(&v.value)) {
    to_json(j, *s);
  } else {
    // Extension params are parsed again from their text; if that fails they are written as JSON
    // null.
    auto parsed = parse_json_lenient(std::get<ExtNotification>(v.value).params_json);
    j = parsed ? std::move(*parsed) : Json();
  }
}

// ---------------------------------------------------------------- permission

void to_json(Json& j, const PermissionOption& v) {
  j = Json{{"optionId", v.option_id},
           {"name", v.name},
           {"kind", v.kind == PermissionOptionKind::Other ? Json(v.other_kind) : Json(v.kind)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, PermissionOption& v) {
  expect_object(j, "PermissionOption");
  v.option_id = req_str(j, "optionId");
  v.name = req_str(j, "name");
  // An unknown kind string does not fail; it becomes `Other`, with the string kept in
  // `other_kind`.
  std::string kind = req_str(j, "kind");
  v.other_kind.clear();
  v.kind = PermissionOptionKind::Other;
  for (std::size_t i = 0; i < std::size(kOptionKinds); ++i) {
    if (kOptionKinds[i] == kind) v.kind = static_cast<PermissionOptionKind>(i);
  }
  if (v.kind == PermissionOptionKind::Other) v.other_kind = std::move(kind);
  v.meta = lenient_meta(j);
}

void to_json(Json& j, const RequestPermissionResponse& v) {
  // A present option id gives a `selected` outcome; without one the outcome is `cancelled`.
  Json outcome = v.outcome.selected_option_id
                     ? Json{{"outcome", "selected"}, {"optionId", *v.outcome.selected_option_id}}
                     : Json{{"outcome", "cancelled"}};
  j = Json{{"outcome", std::move(outcome)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, RequestPermissionResponse& v) {
  expect_object(j, "RequestPermissionResponse");
  const Json& o = req(j, "outcome");
  expect_object(o, "RequestPermissionOutcome");
  std::string tag = req_str(o, "outcome");
  // Any other outcome tag fails the response.
  if (tag == "cancelled") {
    v.outcome = RequestPermissionOutcome::cancelled();
  } else if (tag == "selected") {
    v.outcome = RequestPermissionOutcome::selected(req_str(o, "optionId"));
  } else {
    fail("unknown variant `" + tag + "` of RequestPermissionOutcome");
  }
  v.meta = lenient_meta(j);
}

void to_json(Json& j, const RequestPermissionRequest& v) {
  Json options = Json::array();
  for (const auto& o : v.options) options.push_back(o);
  j = Json{{"sessionId", v.session_id}, {"toolCall", v.tool_call}, {"options", std::move(options)}};
  put_meta(j, v.meta);
}
void from_json(const Json& j, RequestPermissionRequest& v) {
  expect_object(j, "RequestPermissionRequest");
  v.session_id = req_str(j, "sessionId");
  // The tool call is read as a `ToolCallUpdate`, so only its `toolCallId` is strict.
  v.tool_call = req(j, "toolCall").get<ToolCallUpdate>();
  const Json& options = req(j, "options");
  if (!options.is_array()) fail("field `options` is not an array");
  v.options.clear();
  v.options.reserve(options.size());
  // Each option is parsed in place and strictly; one bad option throws and fails the request.
  for (const auto& o : options) from_json(o, v.options.emplace_back());
  v.meta = lenient_meta(j);
}

}  // namespace velnor::schema
