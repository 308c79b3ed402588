// The editable, ordered list of proxy configurations.
#pragma once

#include "base/error.hpp"
#include "runtime/async_mutex.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace velnor {

struct ProxyConfig {
  std::string name;
  std::vector<std::string> command;
};

// Shared by a RustProxyChain and the operations it has started; each
// operation holds the mutex only while it reads or changes the list.
class ProxyChain {
 public:
  asio::awaitable<Result<std::monostate>> add(ProxyConfig proxy);
  asio::awaitable<Result<std::monostate>> insert(std::size_t index, ProxyConfig proxy);
  asio::awaitable<Result<std::vector<ProxyConfig>>> list();
  asio::awaitable<Result<std::monostate>> clear();
  asio::awaitable<Result<std::monostate>> build();

 private:
  rt::AsyncMutex mutex_;
  std::vector<ProxyConfig> chain_;
};

}  // namespace velnor
