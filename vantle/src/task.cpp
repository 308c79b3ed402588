#include "vantle/util/task.hpp"

#include "runtime/oneshot.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>

namespace vantle {

Outcome outcome_of_exception(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return std::unexpected(internal_error(e.what()));
  } catch (...) {
    return std::unexpected(internal_error("unknown exception"));
  }
}

namespace {

// Bookkeeping of one group; touched only on the group's strand.
struct GroupState {
  explicit GroupState(std::size_t n, GroupMode m)
      : signals(new asio::cancellation_signal[n]), done(n, false), remaining(n), mode(m) {}

  std::unique_ptr<asio::cancellation_signal[]> signals;
  std::vector<bool> done;
  std::size_t remaining;
  GroupMode mode;
  bool decided = false;
  velnor::rt::OneshotSender<std::pair<std::size_t, Outcome>> tx;

  void on_done(std::size_t i, std::exception_ptr ep, Outcome r) {
    done[i] = true;
    --remaining;
    if (decided) return;
    if (ep) r = outcome_of_exception(ep);
    if (mode == GroupMode::FirstToFinish || !r) {
      decide(i, std::move(r));
    } else if (remaining == 0) {
      decide(i, Outcome{});
    }
  }

  void decide(std::size_t i, Outcome r) {
    decided = true;
    tx.send({i, std::move(r)});
    cancel_all();
  }

  // Cancels in reverse order of the list, so that later tasks go first.
  void cancel_all() {
    decided = true;
    for (std::size_t j = done.size(); j-- > 0;) {
      if (!done[j]) signals[j].emit(asio::cancellation_type::terminal);
    }
  }
};

// A cancellation emitted before a spawned coroutine has started running is
// lost, so each task first checks (on the strand) whether the group is
// already decided.
Task guarded(std::shared_ptr<GroupState> st, Task task) {
  if (st->decided) co_return Outcome{};
  co_return co_await std::move(task);
}

}  // namespace

asio::awaitable<std::pair<std::size_t, Outcome>> run_group(std::vector<Task> tasks,
                                                            GroupMode mode) {
  if (tasks.empty()) co_return std::pair<std::size_t, Outcome>{0, Outcome{}};
  // Nested strands serialise nothing more than the outer one does, and each
  // costs memory and a hop per resumption: a group started on a strand keeps it.
  asio::any_io_executor strand = co_await asio::this_coro::executor;
  if (!strand.target<asio::strand<asio::any_io_executor>>()) strand = asio::make_strand(strand);
  auto st = std::make_shared<GroupState>(tasks.size(), mode);
  auto [tx, rx] = velnor::rt::oneshot<std::pair<std::size_t, Outcome>>();
  st->tx = std::move(tx);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(strand, guarded(st, std::move(tasks[i])),
                   asio::bind_cancellation_slot(
                       st->signals[i].slot(),
                       [st, i](std::exception_ptr ep, Outcome r) { st->on_done(i, ep, std::move(r)); }));
  }
  std::optional<std::pair<std::size_t, Outcome>> result;
  try {
    result = co_await rx.recv();
  } catch (...) {
    asio::post(strand, [st] { st->cancel_all(); });
    throw;
  }
  if (!result) co_return std::pair<std::size_t, Outcome>{0, std::unexpected(internal_error("task group dropped"))};
  co_return std::move(*result);
}

Task pending_forever() {
  auto [tx, rx] = velnor::rt::oneshot<int>();
  co_await rx.recv();  // tx lives in this frame, so this waits until cancelled
  co_return Outcome{};
}

}  // namespace vantle
