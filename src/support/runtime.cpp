#include "support/runtime.hpp"

namespace tarnwick {

asio::io_context& ioContext() {
  static asio::io_context context(1);
  return context;
}

asio::thread_pool& blockingPool() {
  static asio::thread_pool pool(4);
  return pool;
}

}  // namespace tarnwick
