// ACP bindings: method names, JSON forms, required members, forward-compatible updates.
#include "acp/schema.hpp"

#include <gtest/gtest.h>

using namespace vantle;
using namespace velnor::schema;

namespace {
// Runs the params through the "session/update" parser. The outer optional is empty only when the
// method name is not recognised. The inner result carries the parse error when the params are
// malformed.
std::optional<JrResult<SessionNotification>> update(std::string_view params) {
  return parse_notification<SessionNotification>("session/update", Json::parse(params));
}
}  // namespace

// Each row's position must equal the index of the update variant alternative it yields. The row
// order therefore mirrors the order of the alternatives. The unknown "some_future_kind" still
// parses, into the last alternative, instead of failing.
TEST(SchemaTest, EveryUpdateKindParses) {
  const char* rows[] = {
      R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"u"}})",
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA==","mimeType":"image/png"}})",
      R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"t"}})",
      R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"Read","kind":"read","status":"pending"})",
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"completed","content":[{"type":"content","content":{"type":"text","text":"x"}}]})",
      R"({"sessionUpdate":"plan","entries":[{"content":"a","priority":"high","status":"pending"},{"bad":1}]})",
      R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"n","description":"d"}]})",
      R"({"sessionUpdate":"current_mode_update","currentModeId":"code"})",
      R"({"sessionUpdate":"config_option_update","configOptions":[]})",
      R"({"sessionUpdate":"session_info_update","title":"T"})",
      R"({"sessionUpdate":"usage_update","used":5,"size":10})",
      R"({"sessionUpdate":"some_future_kind","anything":[1]})",
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i]);
    // Each row is wrapped in params that also carry an unknown "extra" member, so every row also
    // checks that unknown top-level members are ignored.
    auto n = update(R"({"sessionId":"s","extra":1,"update":)" + std::string(rows[i]) + "}");
    ASSERT_TRUE(n && *n);
    EXPECT_EQ((*n)->update.index(), i);
  }
  // This plan has one well-formed entry and one entry holding only "bad". The list keeps 1 entry
  // instead of rejecting the whole update.
  auto plan = update(R"({"sessionId":"s","update":{"sessionUpdate":"plan","entries":[{"content":"a","priority":"high","status":"pending"},{"bad":1}]}})");
  EXPECT_EQ(std::get<Plan>((*plan)->update).entries.size(), 1u);  // invalid items skipped
  // "teleport" is not a known tool kind, and no rawInput is given. Both are tolerated rather than
  // failing the update.
  auto tc = update(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"c","title":"x","kind":"teleport"}})");
  EXPECT_EQ(std::get<ToolCall>((*tc)->update).kind, ToolKind::Other);  // default on error
  EXPECT_FALSE(std::get<ToolCall>((*tc)->update).raw_input.has_value());
  auto text = update(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}})");
  EXPECT_EQ(std::get<AgentMessageChunk>((*text)->update).content.text(), "hi");
}

// Each row breaks a required rule: sessionId is missing or null, update is not an object, the
// sessionUpdate tag is absent, a tool_call has no title, usage is negative, a text chunk has no
// text, a mode update has no id, or the params are an array.
TEST(SchemaTest, BrokenParamsFail) {
  const char* rows[] = {
      R"({"update":{"sessionUpdate":"plan","entries":[]}})",
      R"({"sessionId":null,"update":{"sessionUpdate":"plan","entries":[]}})",
      R"({"sessionId":"s","update":"plan"})",
      R"({"sessionId":"s","update":{"entries":[]}})",
      R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"c"}})",
      R"({"sessionId":"s","update":{"sessionUpdate":"usage_update","used":-1,"size":1}})",
      R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text"}}})",
      R"({"sessionId":"s","update":{"sessionUpdate":"current_mode_update"}})",
      R"([])",
  };
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    auto n = update(row);
    // The method was recognised, so a result exists, but it must be the generic parse error rather
    // than a value.
    ASSERT_TRUE(n.has_value());
    ASSERT_FALSE(*n);
    EXPECT_EQ(n->error(), parse_error());
  }
  // A method name one letter off is not recognised at all. That gives an empty optional, not a
  // parse error.
  EXPECT_FALSE(parse_notification<SessionNotification>("session/updates", Json::object()).has_value());
}

TEST(SchemaTest, AgentNotificationRecognisesUpdatesAndExtensions) {
  // A leading underscore marks an extension. The stored method drops the underscore, and the
  // params are re-serialised with keys sorted ("a" before "b").
  auto ext = AgentNotification::parse_notification("_velnor/ping", Json::parse(R"({"b":1,"a":[true]})"));
  ASSERT_TRUE(ext && *ext);
  const auto& e = std::get<ExtNotification>((*ext)->value);
  EXPECT_EQ(e.method, "velnor/ping");
  EXPECT_EQ(e.params_json, R"({"a":[true],"b":1})");
  // Neither an empty method name nor an unknown name without an underscore yields a notification.
  EXPECT_FALSE(AgentNotification::parse_notification("", Json::object()).has_value());
  EXPECT_FALSE(AgentNotification::parse_notification("session/updates", Json::object()).has_value());
  auto su = AgentNotification::parse_notification(
      "session/update", Json::parse(R"({"sessionId":"s","update":{"sessionUpdate":"plan","entries":[]}})"));
  ASSERT_TRUE(su && *su);
  EXPECT_TRUE(std::holds_alternative<SessionNotification>((*su)->value));
}

TEST(SchemaTest, RequestsWriteTheirStandardForm) {
  InitializeRequest init;
  // Only name and version are set. The two nullopt members are left out of the written JSON below.
  init.client_info = Implementation{"velnor-agent-sdk", std::nullopt, "0.1.0", std::nullopt};
  auto u = into_untyped_message(init);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->method, "initialize");
  // The expected text shows keys sorted, the default client capabilities written out as false, and
  // protocolVersion 1.
  EXPECT_EQ(velnor::to_json_text(u->params).value(),
            R"({"clientCapabilities":{"auth":{"terminal":false},"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":{"name":"velnor-agent-sdk","version":"0.1.0"},"protocolVersion":1})");
  // An empty server list is written as [], while the nullopt trailing member is omitted entirely.
  EXPECT_EQ(velnor::to_json_text(Json(NewSessionRequest{"/w", {}, std::nullopt})).value(), R"({"cwd":"/w","mcpServers":[]})");
  EXPECT_EQ(velnor::to_json_text(Json(LoadSessionRequest{"s", "/w", {}, std::nullopt})).value(),
            R"({"cwd":"/w","mcpServers":[],"sessionId":"s"})");
  EXPECT_EQ(velnor::to_json_text(Json(CancelNotification{"s", std::nullopt})).value(), R"({"sessionId":"s"})");
  EXPECT_EQ(velnor::to_json_text(Json(RequestPermissionResponse{RequestPermissionOutcome::cancelled(), std::nullopt})).value(),
            R"({"outcome":{"outcome":"cancelled"}})");
}

TEST(SchemaTest, ResponsesFollowRequiredAndDefaults) {
  // The unknown top-level member is ignored, and agentInfo without a title leaves title empty.
  auto init = from_value<InitializeResponse>("initialize", Json::parse(
      R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true},"agentInfo":{"name":"a","version":"1"},"unknown":1})"));
  ASSERT_TRUE(init);
  EXPECT_TRUE(init->agent_capabilities.load_session);
  EXPECT_EQ(init->agent_info->name, "a");
  EXPECT_FALSE(init->agent_info->title.has_value());
  // An agentCapabilities of the wrong type (7) is not an error. It falls back to defaults, where
  // load_session is false.
  auto bad_caps = from_value<InitializeResponse>("initialize", Json::parse(R"({"protocolVersion":1,"agentCapabilities":7})"));
  ASSERT_TRUE(bad_caps);
  EXPECT_FALSE(bad_caps->agent_capabilities.load_session);
  EXPECT_EQ(from_value<InitializeResponse>("initialize", Json::object()).error(), parse_error());
  EXPECT_EQ(from_value<NewSessionResponse>("session/new", Json::parse(R"({"modes":null})")).error(), parse_error());
  EXPECT_EQ(from_value<NewSessionResponse>("session/new", Json::parse(R"({"sessionId":"x"})"))->session_id, "x");
  EXPECT_EQ(from_value<PromptResponse>("session/prompt", Json::parse(R"({"stopReason":"max_turn_requests"})"))->stop_reason,
            StopReason::MaxTurnRequests);
  // A null body fails for session/prompt, since stopReason is required. The load and set_mode
  // responses accept a null body.
  EXPECT_FALSE(from_value<PromptResponse>("session/prompt", Json()));
  EXPECT_TRUE(from_value<LoadSessionResponse>("session/load", Json()));
  EXPECT_TRUE(from_value<SetSessionModeResponse>("session/set_mode", Json()));
  // The option kind text "allow_always" maps to the enum, and rawInput is kept as the JSON value
  // it was.
  auto perm = parse_request<RequestPermissionRequest>("session/request_permission", Json::parse(
      R"({"sessionId":"s","toolCall":{"toolCallId":"t","title":"Edit","rawInput":{"p":1}},"options":[{"optionId":"a","name":"A","kind":"allow_always"}]})"));
  ASSERT_TRUE(perm && *perm);
  EXPECT_EQ((*perm)->options.at(0).kind, PermissionOptionKind::AllowAlways);
  EXPECT_EQ((*perm)->tool_call.raw_input, Json::parse(R"({"p":1})"));
  // Without toolCall, the request is recognised (outer present) but its params fail to parse.
  auto perm_bad = parse_request<RequestPermissionRequest>("session/request_permission", Json::parse(R"({"sessionId":"s","options":[]})"));
  ASSERT_TRUE(perm_bad && !*perm_bad);
}

TEST(SchemaTest, PermissionOptionKindsFromNewerAgentsAreKeptAsText) {
  // "allow_for_session" is unknown here. It becomes kind Other with its spelling kept in
  // other_kind, while a known kind leaves other_kind empty.
  auto perm = parse_request<RequestPermissionRequest>("session/request_permission", Json::parse(
      R"({"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[)"
      R"({"optionId":"n","name":"N","kind":"allow_for_session"},{"optionId":"a","name":"A","kind":"allow_once"}]})"));
  ASSERT_TRUE(perm && *perm);
  const auto& options = (*perm)->options;
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].kind, PermissionOptionKind::Other);
  EXPECT_EQ(options[0].other_kind, "allow_for_session");
  EXPECT_EQ(options[1].kind, PermissionOptionKind::AllowOnce);
  EXPECT_EQ(options[1].other_kind, "");
  // Written back as the agent spelled it.
  EXPECT_EQ(velnor::to_json_text(Json(options[0])).value(), R"({"kind":"allow_for_session","name":"N","optionId":"n"})");
  // A kind that is missing or not text still does not fit.
  for (const char* kind : {"", R"(,"kind":null)", R"(,"kind":3)"}) {
    // The three variants drop the kind member, make it null, or make it a number. Each still
    // yields a recognised request whose parse fails.
    SCOPED_TRACE(kind);
    auto bad = parse_request<RequestPermissionRequest>("session/request_permission", Json::parse(
        std::string(R"({"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[{"optionId":"o","name":"O")") +
        kind + "}]}"));
    ASSERT_TRUE(bad && !*bad);
  }
}
