#include "http/listener.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace velto::http {

Listener::Listener(std::uint16_t port, Settings settings, unsigned threads)
    : work_(asio::make_work_guard(context_)),
      acceptor_(context_),
      backoff_(context_),
      settings_(std::move(settings)) {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  asio::error_code error;
  acceptor_.open(endpoint.protocol(), error);
  // Lets a restarted server take its port while old connections linger in
  // TIME_WAIT; a port that another socket listens on still fails to bind.
  if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor_.bind(endpoint, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    throw std::runtime_error("[http] cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                             error.message());
  }
  port_ = acceptor_.local_endpoint().port();
  accept();
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      // A handler that throws (memory exhausted by one request) loses its own
      // connection, which closes as its objects go; the pool keeps serving.
      for (;;) {
        try {
          context_.run();
          return;
        } catch (...) {
        }
      }
    });
  }
}

Listener::~Listener() {
  asio::error_code ignored;
  acceptor_.close(ignored);
  work_.reset();
  context_.stop();
  for (auto& thread : threads_) thread.join();
}

void Listener::accept() {
  // Each connection gets a strand of its own, so its handlers never overlap.
  acceptor_.async_accept(asio::make_strand(context_), [this](const asio::error_code& error,
                                                             asio::ip::tcp::socket socket) {
    if (error == asio::error::operation_aborted && !acceptor_.is_open()) return;
    if (error) {
      // Out of descriptors or memory, or an aborted handshake: wait a moment
      // and keep accepting; the listener never gives up.
      backoff_.expires_after(std::chrono::milliseconds(20));
      backoff_.async_wait([this](const asio::error_code& waitError) {
        if (!waitError && acceptor_.is_open()) accept();
      });
      return;
    }
    Server::handle(std::make_shared<Connection>(std::move(socket)), settings_, context_.get_executor());
    accept();
  });
}

}  // namespace velto::http
