#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora and dictionaries next to this script.

    python3 tests/fuzz/make_corpus.py [path/to/acp/schema.json]

With the ACP schema, the JSON-RPC dictionary also lists every member name and
enum value the schema defines; without it, the names below suffice. The
output is committed; rerun only to change it.
"""
import json
import pathlib
import shutil
import sys

HERE = pathlib.Path(__file__).resolve().parent

SID = "sess-1"


def line(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def note(update):
    return {"jsonrpc": "2.0", "method": "session/update",
            "params": {"sessionId": SID, "update": update}}


TEXT = {"type": "text", "text": "hello"}
UPDATES = {
    "user_message_chunk": {"sessionUpdate": "user_message_chunk", "content": TEXT},
    "agent_message_chunk": {"sessionUpdate": "agent_message_chunk", "content": TEXT},
    "agent_message_chunk_meta": {"sessionUpdate": "agent_message_chunk", "messageId": "m1",
                                 "content": {"type": "text", "text": "x", "annotations": {"priority": 0.5}},
                                 "_meta": {"k": 1}},
    "agent_thought_chunk": {"sessionUpdate": "agent_thought_chunk", "content": TEXT},
    "agent_message_image": {"sessionUpdate": "agent_message_chunk",
                            "content": {"type": "image", "data": "AAAA", "mimeType": "image/png"}},
    "agent_message_resource": {"sessionUpdate": "agent_message_chunk",
                               "content": {"type": "resource", "resource": {"uri": "file:///a", "text": "t"}}},
    "agent_message_resource_link": {"sessionUpdate": "agent_message_chunk",
                                    "content": {"type": "resource_link", "uri": "file:///a", "name": "a"}},
    "tool_call": {"sessionUpdate": "tool_call", "toolCallId": "call-1", "title": "Read file",
                  "kind": "read", "status": "pending", "rawInput": {"path": "/tmp/a"},
                  "locations": [{"path": "/tmp/a", "line": 3}],
                  "content": [{"type": "content", "content": TEXT}]},
    "tool_call_minimal": {"sessionUpdate": "tool_call", "toolCallId": "call-2", "title": "t"},
    "tool_call_update": {"sessionUpdate": "tool_call_update", "toolCallId": "call-1",
                         "status": "in_progress", "kind": "execute", "title": "Run",
                         "content": [{"type": "diff", "path": "/a", "oldText": "x", "newText": "y"},
                                     {"type": "terminal", "terminalId": "term-1"}]},
    "tool_call_update_done": {"sessionUpdate": "tool_call_update", "toolCallId": "call-1",
                              "status": "completed", "rawOutput": {"ok": True, "n": 1.5}},
    "tool_call_update_failed": {"sessionUpdate": "tool_call_update", "toolCallId": "call-1",
                                "status": "failed", "locations": []},
    "plan": {"sessionUpdate": "plan", "entries": [
        {"content": "step one", "priority": "high", "status": "pending"},
        {"content": "step two", "priority": "low", "status": "completed"}, 7]},
    "available_commands_update": {"sessionUpdate": "available_commands_update", "availableCommands": [
        {"name": "web", "description": "Search", "input": {"hint": "query"}}]},
    "current_mode_update": {"sessionUpdate": "current_mode_update", "currentModeId": "code"},
    "config_option_update": {"sessionUpdate": "config_option_update", "configOptions": [
        {"id": "model", "name": "Model", "type": "select", "currentValue": "a",
         "options": [{"value": "a", "name": "A"}]}]},
    "session_info_update": {"sessionUpdate": "session_info_update", "title": "T",
                            "updatedAt": "2025-01-01T00:00:00Z"},
    "usage_update": {"sessionUpdate": "usage_update", "used": 1200, "size": 200000,
                     "cost": {"amount": 0.25, "currency": "USD"}},
    "unknown_kind": {"sessionUpdate": "future_kind", "x": [1, 2]},
}

OPTIONS = [
    {"optionId": "allow", "name": "Allow", "kind": "allow_once"},
    {"optionId": "always", "name": "Always", "kind": "allow_always"},
    {"optionId": "reject", "name": "Reject", "kind": "reject_once"},
    {"optionId": "never", "name": "Never", "kind": "reject_always", "_meta": {}},
]


def permission(rid, tool_call, options):
    return {"jsonrpc": "2.0", "id": rid, "method": "session/request_permission",
            "params": {"sessionId": SID, "toolCall": tool_call, "options": options}}


JSONRPC = {f"update_{k}": line(note(v)) for k, v in UPDATES.items()}
JSONRPC.update({
    "permission_full": line(permission(0, {"toolCallId": "call-1", "title": "Write /a", "kind": "edit",
                                          "status": "pending", "rawInput": {"path": "/a", "text": "x"}},
                                       OPTIONS)),
    "permission_one_option": line(permission("r-7", {"toolCallId": "call-2"}, OPTIONS[2:3])),
    "permission_no_options": line(permission(3, {"toolCallId": "call-3", "title": "allow"}, [])),
    "ext_notification": line({"jsonrpc": "2.0", "method": "_vendor/thing", "params": {"a": [1, None]}}),
    "request_other": line({"jsonrpc": "2.0", "id": 9, "method": "fs/read_text_file",
                           "params": {"sessionId": SID, "path": "/a"}}),
    "response_result": line({"jsonrpc": "2.0", "id": 1, "result": {"stopReason": "end_turn"}}),
    "response_null": line({"jsonrpc": "2.0", "id": "a", "result": None}),
    "response_error": line({"jsonrpc": "2.0", "id": 2,
                            "error": {"code": -32601, "message": "Method not found", "data": {"m": "x"}}}),
    "error_no_id": line({"jsonrpc": "2.0", "error": {"code": -32700, "message": "Parse error"}}),
    "unreadable_response": '{"jsonrpc":"2.0","id":5,"result":[1,2',
    # the reader's complaint about these quotes bytes that are not UTF-8
    "unreadable_bad_utf8": b'{"id":1,\xff}',
    "non_finite": '{"jsonrpc":"2.0","id":6,"result":{"x":NaN,"y":-Infinity,"z":1e400}}',
    # option kinds from a newer agent are kept, and chosen only by their id
    "permission_newer_kinds": line(permission(4, {"toolCallId": "call-4"}, [
        {"optionId": "later", "name": "Later", "kind": "allow_for_session"}, OPTIONS[0]])),
    "permission_no_tool_call": line({"jsonrpc": "2.0", "id": 8, "method": "session/request_permission",
                                     "params": {"sessionId": SID, "options": OPTIONS}}),
    "usage_update_odd": line(note({"sessionUpdate": "usage_update", "used": "USED", "size": 10}))
                        .replace('"USED"', "1e400"),
    # requests nobody can read, still answered under their id
    "unreadable_request_deep": '{"jsonrpc":"2.0","id":"d","method":"x","params":{"a":'
                               + "[" * 129 + "]" * 129 + "}}",
    "unreadable_request_surrogate": '{"jsonrpc":"2.0","id":7,"method":"x","params":{"a":"\\ud800"}}',
    "unreadable_request_params": '{"jsonrpc":"2.0","id":7,"method":"x","params":5}',
})

CONTROL = {
    "request": line({"type": "control", "request_id": "req_1", "subtype": "interrupt", "data": {"a": 1}}),
    "request_no_data": line({"type": "control", "request_id": "r", "subtype": "s"}),
    "request_text_data": line({"type": "control", "request_id": "r", "subtype": "s", "data": "plain"}),
    "response": line({"type": "control_response", "request_id": "req_1", "subtype": "ok", "data": None}),
    "conversation": line({"type": "assistant", "message": {"content": [TEXT]}}),
    "padded": "\u3000 \t" + line({"type": "control", "request_id": "x", "subtype": "y", "data": [None]}) + "\u2028\n",
    # request id, subtype and data for the builders, one per line
    "build_json": "req_2\ninterrupt\n{\"mode\":\"plan\",\"n\":[1,2.5,NaN]}",
    "build_text": "req_3\nset\nnot json at all",
    "build_deep": "r\ns\n" + "[" * 127 + "]" * 127,
    "build_too_deep": "r\ns\n" + "[" * 128 + "]" * 128,
}

JSON = {
    "object": '{"a":[1,-2,3.5e-7,true,false,null],"b":{"c":"\\u00e9\\ud83d\\ude00"}}',
    "non_finite": '[NaN,Infinity,-Infinity,1e999,-1e999,"NaN"]',
    "numbers": '[0,-0,-0.0,18446744073709551615,-9223372036854775808,18446744073709551616,1E+2]',
    "deep": "[" * 128 + "]" * 128,
    "strings": '["\\"\\\\\\/\\b\\f\\n\\r\\t","é€😀",""]',
    "spaces": ' \t\r\n{ "k" : NaN } \n',
    # a NUL byte once ended the text early, hiding what followed
    "nul_after_value": b'2\x00\x80',
}

DICT_BASE = [
    "jsonrpc", "2.0", "method", "params", "id", "result", "error", "code", "message", "data",
    "session/update", "session/request_permission", "sessionId", "update", "sessionUpdate",
    "toolCall", "options", "optionId", "name", "kind", "_meta", "NaN", "Infinity", "-Infinity",
    "1e400", "null", "true", "false", "\\u0000", "\\ud800",
]


def schema_words(path):
    schema = json.loads(pathlib.Path(path).read_text())
    words = set()

    def walk(node):
        if isinstance(node, dict):
            for k, v in node.items():
                if k == "properties" and isinstance(v, dict):
                    words.update(v.keys())
                if k == "const" and isinstance(v, str):
                    words.add(v)
                if k == "enum" and isinstance(v, list):
                    words.update(x for x in v if isinstance(x, str))
                walk(v)
        elif isinstance(node, list):
            for v in node:
                walk(v)

    walk(schema)
    return words


def dict_entry(word):
    # libFuzzer's dictionary syntax: printable ASCII, with \\, \" and \xNN.
    out = []
    for b in word.encode("utf-8"):
        c = chr(b)
        if c in '"\\':
            out.append("\\" + c)
        elif 0x20 <= b < 0x7F:
            out.append(c)
        else:
            out.append(f"\\x{b:02X}")
    return '"' + "".join(out) + '"'


def write_dict(name, words):
    quoted = sorted({dict_entry(w) for w in words})
    (HERE / name).write_text("".join(f"{q}\n" for q in quoted))


def write_corpus(name, seeds):
    d = HERE / "corpus" / name
    shutil.rmtree(d, ignore_errors=True)
    d.mkdir(parents=True)
    for k, v in seeds.items():
        (d / k).write_bytes(v if isinstance(v, bytes) else v.encode("utf-8"))


def main():
    write_corpus("jsonrpc", JSONRPC)
    write_corpus("control", CONTROL)
    write_corpus("json", JSON)
    words = set(DICT_BASE)
    words.update(UPDATES[k]["sessionUpdate"] for k in UPDATES)
    if len(sys.argv) > 1:
        words |= schema_words(sys.argv[1])
    write_dict("jsonrpc.dict", words)
    write_dict("control.dict", ["type", "control", "control_response", "request_id", "subtype", "data",
                                "\n", "{}", "[]", "NaN", "Infinity", "\u3000", "\u2028", "\u0085"])
    write_dict("json.dict", ["{", "}", "[", "]", ":", ",", "\"", "\\u", "\\ud83d\\ude00", "NaN", "Infinity",
                             "-Infinity", "1e400", "-0.0", "18446744073709551616", "true", "false", "null"])


if __name__ == "__main__":
    main()
