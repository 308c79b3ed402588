/*
 * Routes events and spans to one process-wide sink kept behind a mutex; set_sink also stores the
 * level ceiling in an atomic, 0 when the sink is null. Callers copy the sink's shared_ptr, so a
 * sink replaced mid-call lives until that call ends.
 */
#include "base/log.hpp"

#include "base/json.hpp"

#include <mutex>

namespace velnor::log {

namespace detail {
std::atomic<int> g_max_level{0};
}

namespace {
std::mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink;

std::shared_ptr<Sink> current_sink() {
  std::lock_guard lock(g_sink_mutex);
  return g_sink;
}
}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

void set_sink(std::shared_ptr<Sink> sink, Level max_level) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(sink);
  detail::g_max_level.store(g_sink ? static_cast<int>(max_level) : 0, std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target) {
  if (!level_enabled(level)) return false;
  auto sink = current_sink();
  // The global level is checked first, then the sink's own filter by level and target.
  return sink && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields) {
  auto sink = current_sink();
  // Unlike enabled(), emit checks no level; without a sink the event is dropped.
  if (!sink) return;
  sink->event(Event{level, target, message, std::move(fields)});
}

Field field(std::string_view name, const nlohmann::json& value) {
  auto text = to_python_json_text(value);
  return {name, text ? std::move(*text) : std::string("<unprintable JSON>")};
}

// Fields are kept and the span entered only when level and sink allow it; sink_ then pins that
// same sink, so the destructor's exit reaches the sink that saw the enter even after a later
// set_sink.
Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields)
    : event_{level, target, name, {}} {
  if (!level_enabled(level)) return;
  auto sink = current_sink();
  if (!sink || !sink->enabled(level, target)) return;
  sink_ = std::move(sink);
  event_.fields = std::move(fields);
  sink_->span_enter(event_);
}

Span::~Span() {
  if (sink_) sink_->span_exit(event_);
}

}  // namespace velnor::log
