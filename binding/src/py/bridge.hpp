// Between the runtime and asyncio.
//
// `spawn_awaitable` runs a native body on the runtime and returns an asyncio
// future completed on the caller's loop; `await_python` lets a native task
// await a Python awaitable on a given loop.
#pragma once

#include "base/error.hpp"
#include "py/object.hpp"
#include "py/ref.hpp"
#include "runtime/runtime.hpp"

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <optional>
#include <type_traits>
#include <variant>

namespace velnor::py {

// Wraps a C++ function as a Python callable. `fn` receives the positional
// arguments tuple (borrowed) and returns a new reference or null with an
// error set; it runs with the GIL held.
PyObject* make_callable(std::function<PyObject*(PyObject* args)> fn);

// Hands work from runtime threads to one event loop's thread without taking
// the GIL: jobs are queued and an eventfd, watched by the loop through
// add_reader, wakes the loop, which runs them with the GIL it already holds.
class LoopPort {
 public:
  using Job = std::function<void()>;
  explicit LoopPort(int efd) : efd_(efd) {}
  ~LoopPort();
  LoopPort(const LoopPort&) = delete;
  LoopPort& operator=(const LoopPort&) = delete;
  // From any thread.
  void post(Job job);
  // On the loop's thread (GIL held): runs the queued jobs.
  void drain();

  // While the loop's own thread is inside a native call that runs the port's
  // jobs before it returns (hold() ... run_held()), the jobs that call posts
  // itself wait for it instead of waking the loop for another turn: an
  // answer read there completes its future before the call returns.
  void hold();
  // GIL held, on the thread that called hold(): runs what is queued.
  void run_held();
  // Whether jobs wait for run_held() (or the loop's drain).
  bool holds_jobs();

 private:
  int efd_;
  std::mutex mutex_;
  std::vector<Job> jobs_;
  bool armed_ = false;
  std::thread::id holder_;  // the thread between hold() and run_held(), if any
};

// The port of `loop` (GIL held, on the loop's thread): made on first use, null
// for a loop that cannot watch a descriptor.
std::shared_ptr<LoopPort> port_for(PyObject* loop);

// The event loop and contextvars context of a caller.
struct LoopContext {
  Ref loop;
  Ref context;
  // Null when the loop cannot watch a descriptor (then call_soon_threadsafe is used).
  std::shared_ptr<LoopPort> port;
};

// Runs `job` on the loop's thread with the GIL held: through the loop's port
// when it has one and `via_port`, otherwise through call_soon_threadsafe
// (taking the GIL here). False when the loop refused it (closed): the job is
// dropped. A job posted to the port of a loop that has closed is never run,
// so work that must learn about a closed loop passes via_port = false.
bool run_on_loop(const LoopContext& lc, LoopPort::Job job, bool via_port = true);

// The running loop of this thread and a copy of the current context; raises
// RuntimeError (returns nullopt) when no loop is running. GIL held.
std::optional<LoopContext> capture_loop();

// A future of `loop` that already holds `value` (borrowed): for results that
// are at hand when the call is made, where a trip through the runtime would
// only add latency. GIL held; null with an error set on failure.
PyObject* ready_future(PyObject* loop, PyObject* value);

// The running event loop of this thread (new reference), or null with
// RuntimeError set. GIL held.
PyObject* running_loop();

// Converts an error to the Python exception object of velnor_sdk.exceptions
// (RuntimeError when that is unavailable). GIL held; never fails.
PyObject* error_to_exception(const VelnorError& err);
// Same, from any thread: takes the GIL itself. Null when finalizing.
Ref error_to_exception_any_thread(const VelnorError& err);

// Schedules `fn()` on `lc.loop` with call_soon_threadsafe under `lc.context`.
// GIL held. False (error cleared) when the loop refused it (closed).
bool call_soon_threadsafe(const LoopContext& lc, PyObject* fn);

// The outcome of awaiting a Python awaitable: a value or an exception.
struct PyOutcome {
  Ref value;
  Ref error;  // set on failure (asyncio.CancelledError when the task vanished)
  bool ok() const { return !error; }
};

// Awaits `awaitable` as an asyncio task on `lc.loop`. The calling native task
// does not hold the GIL while it waits.
asio::awaitable<PyOutcome> await_python(LoopContext lc, Ref awaitable);

namespace detail {

// Shared between the Python future's done-callback and the native body.
struct BridgeOp {
  LoopContext lc;
  Ref future;
  asio::cancellation_signal cancel;
  asio::strand<asio::io_context::executor_type> strand;
  explicit BridgeOp(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
};

// Starts `op`: creates its future and attaches the cancelling done-callback.
// Returns the future (new reference) or null with an error set.
PyObject* start_bridge(const std::shared_ptr<BridgeOp>& op);

// Delivers an outcome to the future on its loop, unless it was cancelled.
// `make` runs on the loop thread with the GIL held and returns a new
// reference (the result, or the exception when `is_exception`) or null with
// an error set.
void deliver(const std::shared_ptr<BridgeOp>& op, std::function<PyObject*()> make,
             bool is_exception);
void deliver_error(const std::shared_ptr<BridgeOp>& op, VelnorError err);
void deliver_panic(const std::shared_ptr<BridgeOp>& op, std::exception_ptr e);

bool is_cancellation(std::exception_ptr e);

template <class T>
PyObject* convert_result(T& value) {
  if constexpr (std::is_same_v<T, std::monostate>) {
    (void)value;
    Py_RETURN_NONE;
  } else {
    return to_py(value);
  }
}

}  // namespace detail

namespace detail {
// What every bridged call starts with: the caller's running loop, the
// runtime, and the future to hand back (in `*future`). The body runs on
// the sticky `worker` when given, else on the next one. Null with an error set
// when there is no running loop or no runtime.
inline std::shared_ptr<BridgeOp> open_bridge(PyObject** future, rt::StickyWorker* worker) {
  auto lc = capture_loop();
  if (!lc) return nullptr;
  rt::Runtime* runtime = rt::Runtime::get();
  if (!runtime) {
    PyErr_SetString(panic_exception_type(), "the asynchronous runtime could not be started");
    return nullptr;
  }
  auto op = std::make_shared<BridgeOp>(worker ? asio::make_strand(worker->get(*runtime))
                                               : runtime->make_strand());
  op->lc = std::move(*lc);
  *future = start_bridge(op);
  return *future ? op : nullptr;
}
}  // namespace detail

// The awaitable-method convention. Call with the GIL held, after the
// arguments were checked and copied. `body` is a callable returning
// asio::awaitable<Result<T>>; T converts with to_py (std::monostate → None).
// Returns the future, or null with an error set (no running loop, runtime
// unavailable). An object whose calls work with one connection passes its
// `worker`, so that the body runs on the thread the connection's work runs on.
template <class Body>
PyObject* spawn_awaitable(Body body, rt::StickyWorker* worker = nullptr) {
  // Without a running loop nothing starts, not even the runtime.
  PyObject* future = nullptr;
  auto op = detail::open_bridge(&future, worker);
  if (!op) return nullptr;

  using Awaitable = std::invoke_result_t<Body&>;
  using R = typename Awaitable::value_type;
  using T = typename R::value_type;
  asio::co_spawn(
      op->strand,
      [body = std::move(body)]() mutable -> asio::awaitable<R> { co_return co_await body(); },
      asio::bind_cancellation_slot(
          op->cancel.slot(), [op](std::exception_ptr e, R result) mutable {
            if (e) {
              if (!detail::is_cancellation(e)) detail::deliver_panic(op, e);
              return;
            }
            if (!result) {
              detail::deliver_error(op, result.error());
              return;
            }
            auto value = std::make_shared<T>(std::move(*result));
            detail::deliver(op, [value] { return detail::convert_result(*value); }, false);
            value.reset();
          }));
  return future;
}

// The start-now convention, for requests that need no native task of their
// own: `start` runs here, in the caller's thread with the GIL held, and is
// handed a callable taking Result<T> that completes the returned future
// (from whichever thread calls it, exactly once; it never waits). `start`
// must not wait either. Returns the future, or null with an error set.
template <class T, class Start>
PyObject* start_now(Start start) {
  PyObject* future = nullptr;
  auto op = detail::open_bridge(&future, nullptr);
  if (!op) return nullptr;
  std::function<void(Result<T>)> done = [op](Result<T> result) {
    if (!result) {
      detail::deliver_error(op, result.error());
      return;
    }
    auto value = std::make_shared<T>(std::move(*result));
    detail::deliver(op, [value] { return detail::convert_result(*value); }, false);
  };
  op.reset();
  start(std::move(done));
  return future;
}

}  // namespace velnor::py
