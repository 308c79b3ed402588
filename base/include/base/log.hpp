// A small logging facade: events with a level, a target, a message and named
// fields, plus spans. Nothing is installed by default, so every event is
// discarded; the host (or a test) attaches a sink with set_sink(). Shared by
// every layer. Targets are plain strings and name the part that logs.
//
//   VELNOR_LOG(velnor::log::Level::Debug, "vantle::jsonrpc", "respond called",
//              velnor::log::field("id", id));
//
// Field values are only formatted when a sink wants the level.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velnor::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level) noexcept;

struct Field {
  std::string_view name;
  std::string value;  // display text of the value
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;  // for a span: its name
  std::vector<Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called before fields are formatted; return false to skip the event.
  virtual bool enabled(Level level, std::string_view target) const {
    (void)level;
    (void)target;
    return true;
  }
  virtual void event(const Event& event) = 0;
  virtual void span_enter(const Event& span) { (void)span; }
  virtual void span_exit(const Event& span) { (void)span; }
};

// Installs `sink` for the whole process (nullptr removes it). Events above
// `max_level` are dropped before the sink is asked. Thread-safe.
void set_sink(std::shared_ptr<Sink> sink, Level max_level = Level::Trace);

namespace detail {
extern std::atomic<int> g_max_level;  // 0 when no sink is installed
}

// Cheap check used before building an event.
inline bool level_enabled(Level level) noexcept {
  return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields = {});

// Field builders. Text is kept as is, JSON values as compact JSON, anything
// with a to_string() member or free function as that text.
inline Field field(std::string_view name, std::string_view text) {
  return {name, std::string(text)};
}
inline Field field(std::string_view name, const char* text) { return {name, std::string(text)}; }
inline Field field(std::string_view name, const std::string& text) { return {name, text}; }
inline Field field(std::string_view name, bool value) { return {name, value ? "true" : "false"}; }
template <class T>
  requires(std::is_arithmetic_v<T> && !std::same_as<T, bool>)
Field field(std::string_view name, T value) {
  return {name, std::to_string(value)};
}
Field field(std::string_view name, const nlohmann::json& value);
template <class T>
  requires requires(const T& v) {
    { v.to_string() } -> std::convertible_to<std::string>;
  }
Field field(std::string_view name, const T& value) {
  return {name, value.to_string()};
}

// A span entered at construction and exited at destruction, when its level is
// enabled.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  std::shared_ptr<Sink> sink_;
  Event event_;
};

}  // namespace velnor::log

#define VELNOR_LOG(level, target, message, ...)                                       \
  do {                                                                               \
    if (::velnor::log::level_enabled(level) && ::velnor::log::enabled(level, target)) \
      ::velnor::log::emit(level, target, message, {__VA_ARGS__});                    \
  } while (0)
