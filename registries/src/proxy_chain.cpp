/*
 * Each ProxyChain method holds the async mutex for its whole body while it reads or changes the
 * ordered vector, and reports success as an empty monostate; insert fails on a bad index and build
 * fails on an empty chain.
 */
#include "registries/proxy_chain.hpp"

#include <string>

namespace velnor {

asio::awaitable<Result<std::monostate>> ProxyChain::add(ProxyConfig proxy) {
  auto guard = co_await mutex_.lock();
  chain_.push_back(std::move(proxy));
  co_return std::monostate{};
}

asio::awaitable<Result<std::monostate>> ProxyChain::insert(std::size_t index, ProxyConfig proxy) {
  auto guard = co_await mutex_.lock();
  // An index equal to the length appends: a chain of 2 accepts 0 to 2 and refuses 3.
  if (index > chain_.size()) {
    co_return std::unexpected(VelnorError::proxy("index " + std::to_string(index) +
                                                 " out of range (chain length: " +
                                                 std::to_string(chain_.size()) + ")"));
  }
  chain_.insert(chain_.begin() + static_cast<std::ptrdiff_t>(index), std::move(proxy));
  co_return std::monostate{};
}

asio::awaitable<Result<std::vector<ProxyConfig>>> ProxyChain::list() {
  auto guard = co_await mutex_.lock();
  // Returns a copy made under the lock, so later changes do not reach the caller's list.
  co_return chain_;
}

asio::awaitable<Result<std::monostate>> ProxyChain::clear() {
  auto guard = co_await mutex_.lock();
  chain_.clear();
  co_return std::monostate{};
}

asio::awaitable<Result<std::monostate>> ProxyChain::build() {
  auto guard = co_await mutex_.lock();
  // Checks only that the chain holds at least one proxy.
  if (chain_.empty()) co_return std::unexpected(VelnorError::proxy("proxy chain is empty"));
  co_return std::monostate{};
}

}  // namespace velnor
