// Message model, framing, ids, AcpError and the JSON reader.
#include "base/json.hpp"
#include "vantle/jsonrpc/message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <string>

using namespace vantle;

namespace {

// Serialises through rpc_message_text and records a non-fatal failure if the writer refuses. In
// that case it returns an empty string, so the caller's EXPECT_EQ shows a mismatch instead of the
// test aborting on value().
std::string text_of(const RpcMessage& m) {
  auto t = rpc_message_text(m);
  EXPECT_TRUE(t.has_value());
  return t.value_or("");
}

}  // namespace

// Each standard kind round-trips both ways: of(kind) gives its code and text, and from_code(code)
// recovers the kind. A code outside the table, such as -32001, becomes Other but keeps its own
// number. So to_error_object writes -32001 back, not a code tied to Other.
TEST(AcpErrorTest, KindsCodesAndTexts) {
  struct Row {
    AcpErrorCode kind;
    int code;
    const char* text;
  };
  const Row rows[] = {{AcpErrorCode::ParseError, -32700, "Parse error"},
                      {AcpErrorCode::InvalidRequest, -32600, "Invalid request"},
                      {AcpErrorCode::MethodNotFound, -32601, "Method not found"},
                      {AcpErrorCode::InvalidParams, -32602, "Invalid params"},
                      {AcpErrorCode::InternalError, -32603, "Internal error"},
                      {AcpErrorCode::RequestCancelled, -32800, "Request cancelled"},
                      {AcpErrorCode::AuthenticationRequired, -32000, "Authentication required"},
                      {AcpErrorCode::ResourceNotFound, -32002, "Resource not found"}};
  for (const auto& r : rows) {
    AcpError e = AcpError::of(r.kind);
    EXPECT_EQ(e.code(), r.code);
    EXPECT_EQ(e.message, r.text);
    // The message "m" differs from every standard text, so the kind can only come from the code.
    EXPECT_EQ(AcpError::from_code(r.code, "m").kind, r.kind);
  }
  AcpError other = AcpError::from_code(-32001, "custom");
  EXPECT_EQ(other.kind, AcpErrorCode::Other);
  EXPECT_EQ(other.code(), -32001);
  EXPECT_EQ(standard_text(AcpErrorCode::Other), "Unknown error");
  // Written back with the carried code.
  EXPECT_EQ(to_error_object(other).code, -32001);
}

// The expected strings show four forms: the message alone when there is no data, the bare code
// when the message is empty, and "message: data" with a string quoted or an object pretty-printed.
// The queue error carries code -32000 yet prints only its own message.
TEST(AcpErrorTest, TextForm) {
  EXPECT_EQ(parse_error().to_string(), "Parse error");
  EXPECT_EQ(AcpError::from_code(-5, "").to_string(), "-5");
  EXPECT_EQ(internal_error("response to `session/prompt` never received: oneshot canceled").to_string(),
            "Internal error: \"response to `session/prompt` never received: oneshot canceled\"");
  AcpError with_obj = AcpError::from_code(1, "boom", Json{{"b", 1}, {"a", Json::array({1, 2})}});
  // The object was built with "b" before "a", but the text puts "a" first: keys are sorted and
  // indented by two spaces.
  EXPECT_EQ(with_obj.to_string(), "boom: {\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}");
  EXPECT_EQ(invalid_params("bad").to_string(), "Invalid params: \"bad\"");
  EXPECT_EQ(queue_error(kSendFailedReceiverGone).code(), -32000);
  EXPECT_EQ(queue_error(kSendFailedReceiverGone).to_string(), "send failed because receiver is gone");
}

// Members come out in a fixed order: jsonrpc, method, params, id for a request; jsonrpc, result or
// error, id for a response. Object keys are sorted: "zeta" was inserted first but is written after
// "alpha". Absent params, id and error data are left out rather than written as null.
TEST(FramingTest, WritesEachKindExactly) {
  Json params = Json::object();
  params["zeta"] = 1;
  params["alpha"] = 2;
  EXPECT_EQ(text_of(RpcRequest{"2.0", std::nullopt, "m", params, Json("id-1")}),
            R"({"jsonrpc":"2.0","method":"m","params":{"alpha":2,"zeta":1},"id":"id-1"})");
  EXPECT_EQ(text_of(RpcRequest{"2.0", std::nullopt, "n", std::nullopt, std::nullopt}),
            R"({"jsonrpc":"2.0","method":"n"})");
  RpcResponse ok;
  ok.jsonrpc = "2.0";
  // A result that is present but null is still written, as "result":null; only an absent optional
  // disappears.
  ok.result = Json();
  ok.id = Json(7u);
  EXPECT_EQ(text_of(ok), R"({"jsonrpc":"2.0","result":null,"id":7})");
  RpcResponse err;
  err.jsonrpc = "2.0";
  err.error = RpcErrorObject{-32601, "Method not found", std::nullopt};
  err.id = Json("x");
  EXPECT_EQ(text_of(err), R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":"x"})");
  // A response with no id omits the member entirely, as the expected text shows.
  RpcResponse bare;
  bare.jsonrpc = "2.0";
  bare.error = RpcErrorObject{-32700, "Parse error", Json{{"k", "v"}}};
  EXPECT_EQ(text_of(bare), R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error","data":{"k":"v"}}})");
  // Invalid UTF-8 cannot be serialised.
  EXPECT_FALSE(rpc_message_text(RpcRequest{"2.0", std::nullopt, "m", Json::array({std::string("\xff")}), std::nullopt}));
}

// A usable method makes a line a request, and a non-null non-negative integer or string id makes
// it one that awaits an answer. jsonrpc is only checked for being a string, not for its value. A
// line that names a method but is malformed is never read as a response.
TEST(FramingTest, ParseRules) {
  struct Row {
    const char* line;
    enum { Request, Notification, Response, Unreadable } expect;
  };
  const Row rows[] = {
      {R"({"jsonrpc":"2.0","method":"a","params":{},"id":"x"})", Row::Request},
      {R"({"method":"a","id":5})", Row::Request},               // no jsonrpc: still a request
      {R"({"jsonrpc":"1.0","method":"a","id":5})", Row::Request},  // other version: same
      {R"({"method":"a","id":null})", Row::Notification},        // null id: notification
      {R"({"method":"a","params":null})", Row::Notification},
      {R"({"method":"a","params":[1]})", Row::Notification},
      {R"({"method":"a","extra":true})", Row::Notification},     // unknown members ignored
      {R"(  {"method":"a"}  )", Row::Notification},              // whitespace around
      {R"({})", Row::Response},                                  // empty object: response without id
      {R"({"result":1,"id":"x"})", Row::Response},
      {R"({"error":{"code":1,"message":"m"},"id":3})", Row::Response},
      {R"({"method":"a","id":-1})", Row::Unreadable},
      {R"({"method":"a","id":1.0})", Row::Unreadable},
      {R"({"method":"a","id":1e2})", Row::Unreadable},
      {R"({"method":"a","id":true})", Row::Unreadable},
      {R"({"method":"a","id":[1]})", Row::Unreadable},
      {R"({"method":"a","id":{}})", Row::Unreadable},
      {R"({"error":{"message":"m"},"id":1})", Row::Unreadable},
      {R"({"error":{"code":1},"id":1})", Row::Unreadable},
      {R"({"error":{"code":4294967296,"message":"m"},"id":1})", Row::Unreadable},
      {R"({"jsonrpc":2,"method":"a"})", Row::Unreadable},
      // A line naming a method is a request gone wrong, never a response.
      {R"({"method":"a","params":5,"id":3})", Row::Unreadable},
      {R"({"method":1,"id":3})", Row::Unreadable},
      {R"({"method":1,"result":1,"id":"x"})", Row::Unreadable},
      {R"({"method":null,"result":1,"id":"x"})", Row::Response},  // null counts as absent
      {R"([{"method":"a"}])", Row::Unreadable},  // batches are not supported
      {R"({"method":"a"} x)", Row::Unreadable},
      {"", Row::Unreadable},
      {"   ", Row::Unreadable},
      {"42", Row::Unreadable},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    auto m = parse_rpc_message(r.line);
    switch (r.expect) {
      case Row::Unreadable:
        ASSERT_FALSE(m);
        // Every refusal equals the plain parse_error(), so these rows carry no detail. The reasons
        // come from unreadable_request and unreadable_response below.
        EXPECT_EQ(m.error(), parse_error());
        break;
      case Row::Request:
        ASSERT_TRUE(m);
        ASSERT_TRUE(std::holds_alternative<RpcRequest>(*m));
        EXPECT_TRUE(std::get<RpcRequest>(*m).id.has_value());
        break;
      case Row::Notification:
        ASSERT_TRUE(m);
        ASSERT_TRUE(std::holds_alternative<RpcRequest>(*m));
        EXPECT_FALSE(std::get<RpcRequest>(*m).id.has_value());
        // A params of null must come back either absent or non-null, never as a present null. This
        // differs from "result": null, which is kept as present further down.
        EXPECT_FALSE(std::get<RpcRequest>(*m).params.has_value() &&
                     std::get<RpcRequest>(*m).params->is_null());
        break;
      case Row::Response:
        ASSERT_TRUE(m);
        EXPECT_TRUE(std::holds_alternative<RpcResponse>(*m));
        break;
    }
  }
  // Ids keep their JSON type; big unsigned ids are exact.
  auto big = parse_rpc_message(R"({"method":"a","id":18446744073709551615})");
  ASSERT_TRUE(big);
  // 18446744073709551615 is the largest uint64. Reading it back exactly shows the id was kept as
  // an unsigned integer rather than passed through a double.
  EXPECT_EQ(std::get<RpcRequest>(*big).id->get<std::uint64_t>(), 18446744073709551615ULL);
  // "result": null is kept as a present null.
  auto null_result = parse_rpc_message(R"({"result":null,"id":"x"})");
  ASSERT_TRUE(null_result);
  ASSERT_TRUE(std::get<RpcResponse>(*null_result).result.has_value());
  EXPECT_TRUE(std::get<RpcResponse>(*null_result).result->is_null());
}

// Each of 2000 ids must match the version-4 layout: lowercase hex in 8-4-4-4-12 groups, the
// version digit 4, and a variant digit of 8, 9, a or b.
TEST(IdTest, Uuid4Format) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = new_uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    // insert(...).second is false for a repeat, so any duplicate within the run fails at once.
    ASSERT_TRUE(seen.insert(id).second);
  }
}

// nested(128) builds 128 opening and 128 closing brackets and is accepted; one more level is
// refused. Trailing text after a complete value is refused, and so is invalid UTF-8 inside a
// string.
TEST(JsonTest, NestingLimitAndWriter) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(velnor::parse_json(nested(128)));
  EXPECT_FALSE(velnor::parse_json(nested(129)));
  // Brackets inside strings do not count.
  EXPECT_TRUE(velnor::parse_json("[\"" + std::string(300, '[') + "\"]"));
  EXPECT_FALSE(velnor::parse_json("{\"a\":1} 2"));
  EXPECT_FALSE(velnor::parse_json("\"\xff\""));
  // A NUL byte ends nothing: what follows it is still read, and refused.
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded NUL inside the view's length. From a plain char pointer the
  // text would stop at the NUL, and "2" alone would parse fine.
  EXPECT_FALSE(velnor::parse_json("2\0\x80"sv));
  EXPECT_FALSE(velnor::parse_json("{\"a\":1}\0{\"b\":2}"sv));
  EXPECT_FALSE(velnor::parse_json("NaN\0x"sv));
  EXPECT_FALSE(velnor::parse_json("\"a\0b\""sv));
  // Compact output with keys sorted at every depth, including objects nested inside arrays.
  EXPECT_EQ(velnor::to_json_text(Json::parse(R"({"b":[1,{"d":1,"c":2}],"a":null})")).value(),
            R"({"a":null,"b":[1,{"c":2,"d":1}]})");
  EXPECT_TRUE(velnor::is_valid_utf8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  EXPECT_FALSE(velnor::is_valid_utf8("\xc3"));
  EXPECT_FALSE(velnor::is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(velnor::is_valid_utf8("\xc0\xaf"));      // overlong
}

// The lenient reader turns bare NaN, Infinity and -Infinity, and numbers beyond double range such
// as 1e400 or 400 nines, into float values. Strings holding the same words stay strings. Each row
// locates one value with a JSON pointer.
TEST(JsonTest, LenientReaderTakesNonFiniteNumbersAsPythonWritesThem) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    std::string text;
    const char* pointer;
    // NaN never equals itself, so the loop checks isnan for those rows instead of EXPECT_EQ.
    double expect;  // NaN compares by isnan
  };
  const Row rows[] = {
      {"NaN", "", std::nan("")},
      {"[Infinity,-Infinity]", "/0", inf},
      {"[Infinity,-Infinity]", "/1", -inf},
      {R"({"a":1e400,"b":-1e400})", "/a", inf},
      {R"({"a":1e400,"b":-1e400})", "/b", -inf},
      {R"({"x": NaN })", "/x", std::nan("")},
      {"[" + std::string(400, '9') + "]", "/0", inf},
      // Strings around the substitutes keep their places and their text.
      {R"(["NaN",NaN,{"Infinity":"Infinity","v":Infinity},"-Infinity",1e999])", "/1", std::nan("")},
      {R"(["NaN",NaN,{"Infinity":"Infinity","v":Infinity},"-Infinity",1e999])", "/2/v", inf},
      {R"(["NaN",NaN,{"Infinity":"Infinity","v":Infinity},"-Infinity",1e999])", "/4", inf},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 80));
    auto doc = velnor::parse_json_lenient(r.text);
    ASSERT_TRUE(doc) << doc.error().detail;
    // An empty pointer names the whole document; "/2/v" takes array index 2 and then key v.
    const Json& v = doc->at(Json::json_pointer(r.pointer));
    ASSERT_TRUE(v.is_number_float());
    if (std::isnan(r.expect)) EXPECT_TRUE(std::isnan(v.get<double>()));
    else EXPECT_EQ(v.get<double>(), r.expect);
  }
  auto mixed = velnor::parse_json_lenient(R"(["NaN",NaN,{"Infinity":"Infinity","v":Infinity},"-Infinity",1e999])");
  ASSERT_TRUE(mixed);
  EXPECT_EQ((*mixed)[0], "NaN");
  EXPECT_EQ((*mixed)[2]["Infinity"], "Infinity");
  EXPECT_EQ((*mixed)[3], "-Infinity");
  // Tiny numbers were always read (as zero or subnormal).
  EXPECT_TRUE(velnor::parse_json_lenient("1e-400"));
  EXPECT_TRUE(velnor::parse_json("1e-400"));
}

// The strict reader refuses with the generic message "invalid JSON", sets non_finite, and puts the
// token and its 1-based line and column in the detail. In {"value": NaN} the N is the eleventh
// character, hence column 11. In ["é",-1e999] the minus is reported at column 6, so é counts as
// one column although it takes two bytes. A long token is cut to 20 digits followed by "...".
TEST(JsonTest, StrictReaderRefusesNonFiniteNumbersSayingWhere) {
  struct Row {
    std::string text;
    std::string detail;
  };
  const Row rows[] = {
      {"NaN", "NaN is not valid JSON (at line 1 column 1)"},
      {R"({"value": NaN})", "NaN is not valid JSON (at line 1 column 11)"},
      {"[1,\n  Infinity]", "Infinity is not valid JSON (at line 2 column 3)"},
      {R"({"a":-Infinity})", "-Infinity is not valid JSON (at line 1 column 6)"},
      {R"({"a":1e400})", "1e400 is too large for a double (at line 1 column 6)"},
      {R"(["é",-1e999])", "-1e999 is too large for a double (at line 1 column 6)"},
      {"[" + std::string(400, '9') + "]", std::string(20, '9') + "... is too large for a double (at line 1 column 2)"},
      // The first one in the text is named.
      {R"([1e400,NaN])", "1e400 is too large for a double (at line 1 column 2)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 80));
    auto doc = velnor::parse_json(r.text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message, "invalid JSON");
    EXPECT_TRUE(doc.error().non_finite);
    EXPECT_EQ(doc.error().detail, r.detail);
    // The same text passes the lenient reader, so the rows differ from valid input only in their
    // non-finite numbers.
    EXPECT_TRUE(velnor::parse_json_lenient(r.text));
  }
  // Text that is broken anyway is plain invalid JSON, NaN or not; strings
  // holding the words are JSON.
  for (const char* broken : {"[NaN,", "{NaN:1}", "nan", "[1e400 NaN]"}) {
    // These fail for another reason first, so non_finite stays false even when NaN appears.
    // Lowercase "nan" is not a recognised token.
    SCOPED_TRACE(broken);
    auto doc = velnor::parse_json(broken);
    ASSERT_FALSE(doc);
    EXPECT_FALSE(doc.error().non_finite);
  }
  EXPECT_TRUE(velnor::parse_json(R"(["NaN","Infinity","1e400"])"));
}

// Substitution applies only to whole, well-placed tokens: signed NaN, +Infinity, a token with
// trailing letters, a leading zero, or a token in a key position is refused by both readers.
TEST(JsonTest, BrokenTextStaysRefusedWithItsText) {
  const char* broken[] = {
      "{NaN:1}",   R"({Infinity:"x"})", "nan",     "-NaN",   "+Infinity", "NaNx",
      "[NaN,]",    "01e400",            "[1e400",  "Infinity 2", "[-Infinityx]", "[1e400 NaN]",
      R"({"a":NaN "b":1})", "inf",
  };
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    // Both readers must report "invalid JSON" with a non-empty detail for every one of these
    // texts.
    for (auto doc : {velnor::parse_json(text), velnor::parse_json_lenient(text)}) {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().message, "invalid JSON");
      EXPECT_FALSE(doc.error().detail.empty());
    }
  }
  // The nesting limit holds whatever the numbers inside.
  std::string deep = std::string(129, '[') + "NaN" + std::string(129, ']');
  // 129 levels fail with "recursion limit exceeded" even in the lenient reader; stripping one
  // bracket pair leaves 128, which is accepted.
  ASSERT_FALSE(velnor::parse_json_lenient(deep));
  EXPECT_EQ(velnor::parse_json_lenient(deep).error().message, "recursion limit exceeded");
  EXPECT_TRUE(velnor::parse_json_lenient(deep.substr(1, deep.size() - 2)));
}

// to_json_text returns an error naming the first non-finite value it meets, even one nested inside
// objects and arrays. append_json_text throws instead.
TEST(JsonTest, WriterRefusesNonFiniteNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    Json value;
    const char* error;
  };
  const Row rows[] = {
      {Json(std::nan("")), "NaN has no JSON form"},
      {Json::array({1, inf}), "Infinity has no JSON form"},
      {Json{{"a", {{"b", Json::array({-inf})}}}}, "-Infinity has no JSON form"},
  };
  for (const auto& r : rows) {
    auto text = velnor::to_json_text(r.value);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), r.error);
    std::string out;
    EXPECT_THROW(velnor::append_json_text(out, r.value), std::exception);
  }
  // Nor inside a message: a line is JSON or is not written at all.
  RpcRequest req{std::string("2.0"), std::nullopt, "m", Json{{"x", inf}}, Json("r")};
  EXPECT_FALSE(rpc_message_text(req));
  std::string failure;
  // encode_line returns nothing for a request it cannot write and leaves the reason in failure.
  EXPECT_FALSE(encode_line(req, failure));
  EXPECT_EQ(failure, "Infinity has no JSON form");
  // A response that cannot be written goes as an Internal error with its id.
  RpcResponse resp;
  resp.jsonrpc = "2.0";
  resp.result = Json{{"x", -inf}, {"y", 2.0}};
  resp.id = Json("r");
  failure.clear();
  // A response that cannot be written is replaced by an Internal error (-32603) with the same id,
  // ending in a newline. The peer waiting on "r" still gets an answer, and failure still records
  // why.
  EXPECT_EQ(encode_line(resp, failure).value(),
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error"},"id":"r"})" "\n");
  EXPECT_EQ(failure, "-Infinity has no JSON form");
  // Finite values are written as ever.
  EXPECT_EQ(velnor::to_json_text(Json{{"f", 0.1}, {"n", "NaN"}}).value(), R"({"f":0.1,"n":"NaN"})");
}

// to_python_json_text writes non-finite values as bare NaN, Infinity and -Infinity, with keys
// sorted, and the lenient reader reads them back. Invalid UTF-8 is still refused.
// python_json_text_or then returns the given fallback.
TEST(JsonTest, TextForPythonKeepsWhatALenientPeerSent) {
  const double inf = std::numeric_limits<double>::infinity();
  Json value = {{"n", std::nan("")}, {"p", inf}, {"list", Json::array({-inf, 1.5, "NaN", nullptr})}, {"f", 0.1}};
  const std::string text = velnor::to_python_json_text(value).value();
  EXPECT_EQ(text, R"({"f":0.1,"list":[-Infinity,1.5,"NaN",null],"n":NaN,"p":Infinity})");
  auto back = velnor::parse_json_lenient(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::isnan((*back)["n"].get<double>()));
  EXPECT_EQ((*back)["p"], inf);
  EXPECT_EQ((*back)["list"][2], "NaN");
  EXPECT_EQ(velnor::python_json_text_or(Json::array({std::string("\xff")}), "[]"), "[]");
  EXPECT_FALSE(velnor::to_python_json_text(Json::array({inf, std::string("\xff")})));
}

// unreadable_response recovers a response from a line parse_rpc_message refuses, as long as the
// line can still be told to be one. It has error -32700, no result, and a message starting
// "unreadable response: " followed by the reason.
TEST(FramingTest, UnreadableResponsesNameTheirRequest) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Row {
    std::string line;
    // Numeric ids are compared as Json(7u), so the recovered id keeps the unsigned integer type
    // the parser gives it.
    std::optional<Json> id;   // none: not recognisably a response
    std::string message;      // prefix of the error message
  };
  const Row rows[] = {
      {R"({"jsonrpc":"2.0","id":"a","result":)" + deep + "}", Json("a"),
       "unreadable response: recursion limit exceeded (nesting deeper than 128 levels)"},
      {R"({"result":)" + deep + R"(,"id":7})", Json(7u), "unreadable response: recursion limit exceeded"},
      {R"({"id":"a","result":{"x":nan}})", Json("a"), "unreadable response: invalid JSON (parse error at line 1"},
      {R"({"id":"a","result":{"x":)", Json("a"), "unreadable response: invalid JSON"},
      {R"({"i\u0064" : "q" , "result":x})", Json("q"), "unreadable response: invalid JSON"},
      {R"({"result":"}{\"id\":\"fake\"","id":"real",oops})", Json("real"), "unreadable response: invalid JSON"},
      {R"({"id":"first","id":"last","result":-})", Json("last"), "unreadable response: invalid JSON"},
      {R"({"error":{"message":"m"},"id":1})", Json(1u), R"(unreadable response: malformed "error" member)"},
      {R"({"jsonrpc":2,"result":1,"id":"z"})", Json("z"), R"(unreadable response: "jsonrpc" is not a string)"},
      {R"({"result":x})", std::nullopt, ""},
      {R"({"method":"a","id":"a","params":x})", std::nullopt, ""},  // a broken request
      {R"({"id":"a","method":1,"error":5})", std::nullopt, ""},
      {R"({"id":-1,"result":x})", std::nullopt, ""},
      {R"({"id":null,"result":x})", std::nullopt, ""},
      {R"({"id":"a","id":[1],"result":x})", std::nullopt, ""},
      {R"({"result":{"id":"inner"} x)", std::nullopt, ""},
      {R"([{"id":"a"},)", std::nullopt, ""},
      {R"("id")", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line.substr(0, 80));
    ASSERT_FALSE(parse_rpc_message(r.line));
    auto resp = unreadable_response(r.line);
    // With no response recognised there is nothing more to check, so has_value alone decides the
    // row.
    ASSERT_EQ(resp.has_value(), r.id.has_value());
    if (!resp) continue;
    // Ids come from top-level members only. An "id" inside a string value does not count, and with
    // repeated ids the last one wins. If any id is negative, null or an array, nothing is
    // recovered.
    EXPECT_EQ(resp->id, r.id);
    ASSERT_TRUE(resp->error);
    EXPECT_FALSE(resp->result);
    EXPECT_EQ(resp->error->code, -32700);
    EXPECT_TRUE(resp->error->message.starts_with(r.message)) << resp->error->message;
  }
}

// unreadable_request finds the id of a request whose line is refused, and a reason to answer it
// with Invalid Request. A notification, a response, a batch or an id that cannot be answered gives
// nothing; that line is met with a Parse error and a null id.
TEST(FramingTest, UnreadableRequestsNameTheirId) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Row {
    std::string line;
    std::optional<Json> id;  // none: no request's id can be told
    std::string reason;      // prefix of the reason
  };
  const Row rows[] = {
      {R"({"jsonrpc":"2.0","id":5,"method":"session/request_permission","params":{"x":)" + deep + "}}",
       Json(5u), "recursion limit exceeded (nesting deeper than 128 levels)"},
      {R"({"method":"m","params":)" + deep + R"(,"id":"after"})", Json("after"), "recursion limit exceeded"},
      {R"({"jsonrpc":"2.0","id":"p","method":"m","params":{"a":"\ud800"}})", Json("p"), "invalid JSON ("},
      {R"({"method":"a","id":"a","params":x})", Json("a"), "invalid JSON"},
      {R"({"method":"a","params":5,"id":3})", Json(3u), R"("params" is neither an array nor an object)"},
      {R"({"id":"a","method":1,"error":5})", Json("a"), R"("method" is not a string)"},
      {R"({"jsonrpc":2,"method":"a","id":1})", Json(1u), R"("jsonrpc" is not a string)"},
      // No id that could be answered: a Parse error with a null id instead.
      {R"({"method":"a","id":-1})", std::nullopt, ""},
      {R"({"method":"a","id":1.5,"params":x})", std::nullopt, ""},
      {R"({"method":"a","params":)" + deep + "}", std::nullopt, ""},  // a notification
      {R"({"id":"a","result":x})", std::nullopt, ""},                   // a response
      {R"([{"method":"a","id":1}])", std::nullopt, ""},
      {"garbage", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line.substr(0, 80));
    ASSERT_FALSE(parse_rpc_message(r.line));
    auto request = unreadable_request(r.line);
    ASSERT_EQ(request.has_value(), r.id.has_value());
    if (!request) continue;
    // Never both: a line is answered, or it completes a request of ours.
    EXPECT_FALSE(unreadable_response(r.line));
    // The id keeps its JSON type: a number comes back as Json(5u), a string as a string.
    EXPECT_EQ(request->id, *r.id);
    EXPECT_TRUE(request->reason.starts_with(r.reason)) << request->reason;
    // The reason must be valid UTF-8 even when the line held an escape the JSON reader refuses, so
    // it can go out as error data.
    EXPECT_TRUE(velnor::is_valid_utf8(request->reason));
    // It is answered, never written as a message of its own.
    EXPECT_FALSE(rpc_message_text(RpcMessage(*request)));
  }
}

