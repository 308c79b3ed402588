// Small utilities of the connection layer: json_cast (vantle/jsonrpc/traits.hpp),
// internal_error (vantle/jsonrpc/error.hpp), and instrumented_with_connection_name.
#pragma once

#include "base/log.hpp"
#include "vantle/jsonrpc/error.hpp"
#include "vantle/jsonrpc/traits.hpp"
#include "vantle/util/task.hpp"

#include <string>

namespace vantle {

// Runs `task` inside a span "connection" (INFO, target "vantle::util") with
// the field name; without INFO enabled it runs without a span.
inline Task instrumented_with_connection_name(std::string name, Task task) {
  velnor::log::Span span(velnor::log::Level::Info, "vantle::util", "connection", {velnor::log::field("name", name)});
  co_return co_await std::move(task);
}

}  // namespace vantle
