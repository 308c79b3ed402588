// The native log facade into Python's logging: events of enabled levels go to
// the logger "velnor_sdk.<target>" ("vantle::jsonrpc" becomes
// "velnor_sdk.vantle.jsonrpc"). The Python side sets the level from its
// loggers' configuration, so with logging off no event is even built.
#include "py/log_sink.hpp"

#include "py/ref.hpp"

#include "base/log.hpp"

#include <memory>
#include <string>

namespace velnor::py {

namespace {

int python_level(velnor::log::Level level) {
  switch (level) {
    case velnor::log::Level::Error: return 40;
    case velnor::log::Level::Warn: return 30;
    case velnor::log::Level::Info: return 20;
    case velnor::log::Level::Debug: return 10;
    case velnor::log::Level::Trace: return 5;
  }
  return 10;
}

std::string logger_name(std::string_view target) {
  std::string name = "velnor_sdk.";
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target.compare(i, 2, "::") == 0) {
      name += '.';
      ++i;
    } else {
      name += target[i];
    }
  }
  return name;
}

class PythonSink final : public velnor::log::Sink {
 public:
  void event(const velnor::log::Event& e) override {
    std::string text(e.message);
    for (const auto& f : e.fields) {
      text += ' ';
      text += f.name;
      text += '=';
      text += f.value;
    }
    Gil gil;
    if (!gil) return;  // the interpreter is going away
    std::string name = logger_name(e.target);
    log(python_level(e.level), name.c_str(), text);
  }
};

}  // namespace

void set_log_level(int python_level_value) {
  using velnor::log::Level;
  if (python_level_value <= 0 || python_level_value > 40) {
    velnor::log::set_sink(nullptr);
    return;
  }
  Level max = python_level_value <= 5    ? Level::Trace
              : python_level_value <= 10 ? Level::Debug
              : python_level_value <= 20 ? Level::Info
              : python_level_value <= 30 ? Level::Warn
                                         : Level::Error;
  velnor::log::set_sink(std::make_shared<PythonSink>(), max);
}

}  // namespace velnor::py
