// Tasks and groups of tasks.
#pragma once

#include "vantle/jsonrpc/error.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

namespace vantle {

// One unit of concurrent work: finishes with success or an AcpError.
using Task = asio::awaitable<Outcome>;

enum class GroupMode {
  FirstToFinish,     // the first task to finish decides the result
  FirstErrorOrAll,   // the first error decides; success once every task has succeeded
};

// Runs `tasks` concurrently on a strand of the caller's executor (the
// caller's own strand when it runs on one) and returns
// the index of the deciding task with its result (for FirstErrorOrAll and an
// all-successful run, the index of the last task to finish). Once decided,
// the remaining tasks are cancelled (Asio terminal cancellation) and not
// waited for. Cancelling the caller cancels every task. An empty list
// succeeds at once. An exception escaping a task counts as an internal error.
asio::awaitable<std::pair<std::size_t, Outcome>> run_group(std::vector<Task> tasks,
                                                            GroupMode mode);

// A task that never finishes by itself (it ends only when cancelled).
Task pending_forever();

// The outcome of a task that ended with an exception: an internal error
// carrying the exception's text.
Outcome outcome_of_exception(std::exception_ptr ep);

}  // namespace vantle
