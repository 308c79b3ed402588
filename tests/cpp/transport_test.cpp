// The agent child process: arguments, environment, cwd, pipes, kill.
#include "run_async.hpp"
#include "process/child_process.hpp"
#include "vantle/jsonrpc.hpp"

#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/streambuf.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include <sys/wait.h>

using velnor::ChildProcess;
using namespace std::chrono_literals;

namespace {

template <class F>
auto run(asio::thread_pool& pool, F make) {
  return velnor::testing::run_on(pool.get_executor(), std::move(make));
}

// Everything the child writes to stdout, until it closes it.
std::string read_all(asio::thread_pool& pool, ChildProcess::Pipe& out) {
  return run(pool, [&]() -> asio::awaitable<std::string> {
    std::string data;
    std::error_code ec;
    co_await asio::async_read(out, asio::dynamic_buffer(data),
                              asio::redirect_error(asio::use_awaitable, ec));
    co_return data;
  });
}

struct Transport : ::testing::Test {
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  asio::thread_pool pool{2};
  ~Transport() override { pool.join(); }
  ChildProcess start(std::vector<std::string> cmd, std::optional<std::string> cwd = {},
                     std::map<std::string, std::string> env = {}) {
    auto p = ChildProcess::spawn(pool.get_executor(), cmd, cwd, env);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().display());
    return std::move(*p);
  }
};

}  // namespace

TEST_F(Transport, PassesArgumentsInOrderAndRunsInCwd) {
  auto p = start({"sh", "-c", "printf '%s|' \"$0\" \"$1\"; pwd", "first arg", "second"}, "/tmp");
  auto out = p.take_stdout();
  ASSERT_TRUE(out);
  EXPECT_EQ(read_all(pool, *out), "first arg|second|/tmp\n");
  EXPECT_TRUE(run(pool, [&] { return p.kill(); }));
}

TEST_F(Transport, EnvironmentIsInheritedWithOverrides) {
  ::setenv("VELNOR_TEST_KEPT", "host", 1);
  ::setenv("VELNOR_TEST_OVERRIDDEN", "host", 1);
  auto p = start({"sh", "-c", "echo $VELNOR_TEST_KEPT,$VELNOR_TEST_OVERRIDDEN,$VELNOR_TEST_NEW"},
                 std::nullopt, {{"VELNOR_TEST_OVERRIDDEN", "mine"}, {"VELNOR_TEST_NEW", "new"}});
  auto out = p.take_stdout();
  EXPECT_EQ(read_all(pool, *out), "host,mine,new\n");
}

TEST_F(Transport, StdinReachesTheChildAndPipesAreTakenOnce) {
  auto p = start({"cat"});
  auto in = p.take_stdin();
  auto out = p.take_stdout();
  ASSERT_TRUE(in && out);
  EXPECT_EQ(p.take_stdin().error().display(), "transport error: agent stdin already taken");
  EXPECT_EQ(p.take_stdout().error().display(), "transport error: agent stdout already taken");
  run(pool, [&]() -> asio::awaitable<bool> {
    co_await asio::async_write(*in, asio::buffer(std::string("hello\n")), asio::use_awaitable);
    co_return true;
  });
  in->close();
  EXPECT_EQ(read_all(pool, *out), "hello\n");
}

TEST_F(Transport, SpawnFailures) {
  auto empty = ChildProcess::spawn(pool.get_executor(), {}, std::nullopt, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "connection error: agent command must not be empty");

  auto missing = ChildProcess::spawn(pool.get_executor(), {"/nonexistent/velnor-agent"},
                                     std::nullopt, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), velnor::VelnorError::Kind::Connection);
  EXPECT_EQ(missing.error().message().rfind("failed to spawn agent: ", 0), 0u);

  auto bad_cwd = ChildProcess::spawn(pool.get_executor(), {"true"},
                                     std::string("/nonexistent/dir"), {});
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error().message().rfind("failed to spawn agent: ", 0), 0u);
}

TEST_F(Transport, KillStopsABlockedChildAndIsIdempotent) {
  auto p = start({"sleep", "30"});
  auto first = run(pool, [&] { return p.kill(); });
  EXPECT_TRUE(first);
  ASSERT_TRUE(p.exit_status());
  EXPECT_TRUE(WIFSIGNALED(*p.exit_status()));
  EXPECT_TRUE(run(pool, [&] { return p.kill(); }));

  auto done = start({"true"});
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(run(pool, [&] { return done.kill(); }));
  EXPECT_TRUE(run(pool, [&] { return done.kill(); }));
}

TEST_F(Transport, DroppedHandleReapsTheChildInTheBackground) {
  pid_t pid;
  {
    auto p = start({"sh", "-c", "exit 0"});
    pid = p.pid();
  }
  // The background reaper collects the zombie once it exits.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD) return;
    std::this_thread::sleep_for(10ms);
  }
  FAIL() << "child was not reaped";
}

namespace {

// True once `pid` has been reaped (by the background reaper, not by us),
// polling for at most five seconds.
bool reaped_within_bound(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

TEST_F(Transport, DroppedHandleKillsAChildThatWouldRunOn) {
  // Held pipes or not, a handle dropped unwaited leaves no child running.
  {
    auto p = start({"sleep", "30"});
    pid_t pid = p.pid();
    { ChildProcess dropped = std::move(p); }
    EXPECT_TRUE(reaped_within_bound(pid));
  }
  {
    auto p = start({"sleep", "30"});
    pid_t pid = p.pid();
    auto out = p.take_stdout();
    auto in = p.take_stdin();
    ASSERT_TRUE(out && in);
    { ChildProcess dropped = std::move(p); }
    EXPECT_TRUE(reaped_within_bound(pid));
  }
  {
    // Assigning over a handle drops the child it held.
    auto p = start({"sleep", "30"});
    pid_t first = p.pid();
    p = start({"sleep", "30"});
    pid_t second = p.pid();
    EXPECT_TRUE(reaped_within_bound(first));
    EXPECT_EQ(::kill(second, 0), 0);
    EXPECT_TRUE(run(pool, [&] { return p.kill(); }));
  }
}

TEST_F(Transport, WaitExitGivesEveryWaiterTheStatus) {
  auto p = start({"sh", "-c", "read line; exit 3"});
  auto a = asio::co_spawn(pool, p.wait_exit(), asio::use_future);
  auto b = asio::co_spawn(pool, p.wait_exit(), asio::use_future);
  std::promise<int> told_before;
  auto before = told_before.get_future();
  p.on_exit([&](int status) { told_before.set_value(status); });
  // The child blocks on its input, so neither can have finished.
  EXPECT_EQ(a.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(before.wait_for(0ms), std::future_status::timeout);
  auto in = p.take_stdin();
  ASSERT_TRUE(in);
  in->close();
  for (auto* f : {&a, &b}) {
    ASSERT_EQ(f->wait_for(10s), std::future_status::ready);
    auto status = f->get();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
  }
  EXPECT_EQ(p.exit_status(), std::optional<int>(*asio::co_spawn(pool, p.wait_exit(), asio::use_future).get()));
  // A callback is told once, whether given before the exit or after it.
  std::promise<int> told_after;
  auto after = told_after.get_future();
  p.on_exit([&](int status) { told_after.set_value(status); });
  for (auto* told : {&before, &after}) {
    ASSERT_EQ(told->wait_for(10s), std::future_status::ready);
    EXPECT_EQ(std::optional<int>(told->get()), p.exit_status());
  }
  EXPECT_TRUE(run(pool, [&] { return p.kill(); }));

  // A waiter outlives its handle: dropping the handle kills the child, and
  // the waiter hears of it.
  auto q = start({"sleep", "30"});
  auto c = asio::co_spawn(pool, q.wait_exit(), asio::use_future);
  { ChildProcess dropped = std::move(q); }
  ASSERT_EQ(c.wait_for(10s), std::future_status::ready);
  auto killed = c.get();
  ASSERT_TRUE(killed);
  EXPECT_TRUE(WIFSIGNALED(*killed) && WTERMSIG(*killed) == SIGKILL);
}

// How a connection learns that an agent has gone when a process it started
// keeps its stdout open: the agent's exit, then a grace, end the input.
TEST_F(Transport, AgentExitEndsTheInputAGrandchildHoldsOpen) {
  auto p = start({"sh", "-c", "sleep 30 & echo \"{\\\"method\\\":\\\"hi\\\",\\\"params\\\":{\\\"pid\\\":$!}}\"; exit 0"});
  auto in = p.take_stdin();
  auto out = p.take_stdout();
  ASSERT_TRUE(in && out);
  auto exited = [](asio::awaitable<velnor::Result<int>> exit) -> vantle::Task {
    if (!co_await std::move(exit)) co_await vantle::pending_forever();
    co_return vantle::Outcome{};
  };
  std::promise<long> grandchild;
  auto conn = vantle::JrHandlerChain()
                  .with_notification_handler<vantle::UntypedMessage>(
                      [&](vantle::UntypedMessage m, vantle::JrConnectionCx) -> vantle::Task {
                        grandchild.set_value(m.params.at("pid").get<long>());
                        co_return vantle::Outcome{};
                      })
                  .connect_to(vantle::ByteStreams(std::move(*in), std::move(*out))
                                  .end_input_after(exited(p.wait_exit()), 200ms));
  ASSERT_TRUE(conn);
  auto ended = vantle::serve_detached(pool.get_executor(), std::move(*conn));
  auto pid_future = grandchild.get_future();
  ASSERT_EQ(pid_future.wait_for(10s), std::future_status::ready);
  const pid_t holder = static_cast<pid_t>(pid_future.get());
  for (int i = 0; i < 1000 && !ended.is_ready(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ended.is_ready());
  EXPECT_EQ(::kill(holder, 0), 0);  // the connection ended while its output was still held
  ::kill(holder, SIGKILL);
}

namespace {

// True once `pid` has exited (gone, or a zombie nobody has reaped yet),
// polling for at most five seconds.
bool ended_within_bound(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() &&
        (text[close + 2] == 'Z' || text[close + 2] == 'X')) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The first line the child writes: the pid of the job it started.
pid_t read_job_pid(asio::thread_pool& pool, ChildProcess::Pipe& out) {
  return velnor::testing::run_on(pool.get_executor(), [&]() -> asio::awaitable<pid_t> {
    asio::streambuf buffer;
    std::error_code ec;
    co_await asio::async_read_until(out, buffer, '\n', asio::redirect_error(asio::use_awaitable, ec));
    std::istream in(&buffer);
    long pid = -1;
    in >> pid;
    co_return static_cast<pid_t>(pid);
  });
}

}  // namespace

// A shell's background job is part of the command: every way of stopping the
// command stops the job too, whether the shell still waits for it or has
// already exited.
TEST_F(Transport, EveryKillReachesWhatTheChildStarted) {
  enum class How { Kill, KillNow, Drop, KillTracked };
  struct Row {
    const char* name;
    const char* script;
    How how;
  };
  for (const Row& row : {Row{"kill", "sleep 30 & echo $!; wait", How::Kill},
                         Row{"kill_now", "sleep 30 & echo $!; wait", How::KillNow},
                         Row{"drop", "sleep 30 & echo $!; wait", How::Drop},
                         Row{"kill_tracked", "sleep 30 & echo $!; wait", How::KillTracked},
                         Row{"kill after the shell exited", "sleep 30 & echo $!", How::Kill},
                         Row{"drop after the shell exited", "sleep 30 & echo $!", How::Drop},
                         Row{"kill_tracked after the shell exited", "sleep 30 & echo $!",
                             How::KillTracked}}) {
    SCOPED_TRACE(row.name);
    auto p = start({"sh", "-c", row.script});
    const pid_t leader = p.pid();
    EXPECT_EQ(::getpgid(leader), leader);  // a group of its own
    auto out = p.take_stdout();
    ASSERT_TRUE(out);
    const pid_t job = read_job_pid(pool, *out);
    ASSERT_GT(job, 0);
    EXPECT_EQ(::getpgid(job), leader);
    if (std::string_view(row.script).find("wait") == std::string_view::npos) {
      // The shell has gone, its job runs on: the exit alone stops nothing.
      auto status = run(pool, [&] { return p.wait_exit(); });
      ASSERT_TRUE(status);
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
      EXPECT_EQ(::kill(job, 0), 0);
    }
    switch (row.how) {
      case How::Kill:
        EXPECT_TRUE(run(pool, [&] { return p.kill(); }));
        break;
      case How::KillNow:
        EXPECT_EQ(p.kill_now(), 0);
        EXPECT_TRUE(run(pool, [&] { return p.wait_exit(); }));
        break;
      case How::Drop: {
        ChildProcess dropped = std::move(p);
      } break;
      case How::KillTracked:
        (void)p.track_for_exit();
        ChildProcess::kill_tracked();
        break;
    }
    EXPECT_TRUE(ended_within_bound(job));
    EXPECT_TRUE(ended_within_bound(leader));
    // Neither reaps: the handle does, once it is done with.
    if (row.how == How::KillNow || row.how == How::KillTracked) {
      EXPECT_TRUE(run(pool, [&] { return p.kill(); }));
    }
    EXPECT_TRUE(reaped_within_bound(leader));
  }
}

// The exit status is read without reaping: the child stays a zombie, holding
// its group id, until its handle is killed or dropped; then it is reaped.
TEST_F(Transport, AnExitedChildIsReapedOnlyWhenItsHandleLetsGo) {
  auto p = start({"sh", "-c", "exit 4"});
  const pid_t pid = p.pid();
  auto status = run(pool, [&] { return p.wait_exit(); });
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 4);
  EXPECT_EQ(p.exit_status(), std::optional<int>(*status));
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, pid);  // still there to be reaped
  { ChildProcess dropped = std::move(p); }
  EXPECT_TRUE(reaped_within_bound(pid));
}

// A forked copy of the process holds copies of the handles: dropping them,
// or its exit-time kill, never reaches the parent's children.
TEST_F(Transport, AForkedProcessLeavesItsParentsChildrenAlone) {
  auto p = start({"sh", "-c", "sleep 30 & echo $!; wait"});
  // The pipes stay here: the copy drops a handle that holds none.
  auto out = p.take_stdout();
  auto in = p.take_stdin();
  ASSERT_TRUE(out && in);
  const pid_t job = read_job_pid(pool, *out);
  (void)p.track_for_exit();
  pid_t forked = ::fork();
  ASSERT_GE(forked, 0);
  if (forked == 0) {
    ChildProcess::kill_tracked();
    { ChildProcess dropped = std::move(p); }
    ::_exit(0);
  }
  int status = -1;
  for (int i = 0; i < 1000 && ::waitpid(forked, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
  if (!WIFEXITED(status)) {
    ::kill(forked, SIGKILL);
    ::waitpid(forked, &status, 0);
    FAIL() << "the forked process did not finish";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(::kill(p.pid(), 0), 0);
  EXPECT_EQ(::kill(job, 0), 0);
  EXPECT_FALSE(p.exit_status());
  EXPECT_TRUE(run(pool, [&] { return p.kill(); }));
  EXPECT_TRUE(ended_within_bound(job));
}
