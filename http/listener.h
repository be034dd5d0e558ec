#pragma once
// The TCP listener on 127.0.0.1 and the pool of threads that serves its
// connections in parallel.

#include <cstdint>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "http/router.h"

namespace velto::http {

class Listener {
 public:
  // Opens 127.0.0.1:`port` and starts accepting at once; throws
  // std::runtime_error when the port cannot be opened. `threads` 0 picks
  // a count from the machine's cores.
  Listener(std::uint16_t port, Settings settings, unsigned threads = 0);
  // Stops accepting and serving, and joins the pool.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port actually listened on (useful when 0 asked for any free port).
  std::uint16_t port() const { return port_; }

 private:
  void accept();

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer backoff_;
  Settings settings_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace velto::http
