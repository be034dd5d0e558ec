// Server::read and Server::reply over real loopback sockets.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "http/wire.h"

namespace velto::http {
namespace {

using asio::ip::tcp;

class Loopback : public testing::Test {
 protected:
  Loopback() : work_(asio::make_work_guard(context_)), acceptor_(context_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~Loopback() override {
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
  }

  // Connects a client, accepts it on a strand and returns both ends.
  std::pair<tcp::socket, ConnectionPtr> connect() {
    tcp::socket client(clientContext_);
    client.connect(acceptor_.local_endpoint());
    client.set_option(tcp::no_delay(true));
    tcp::socket server = acceptor_.accept(asio::make_strand(context_));
    return {std::move(client), std::make_shared<Connection>(std::move(server))};
  }

  // Runs `client` against a read of the accepted connection; returns what
  // the read delivered.
  std::optional<std::string> readWith(const std::function<void(tcp::socket&)>& client) {
    auto connected = connect();
    auto& socket = connected.first;
    auto connection = connected.second;
    std::promise<std::optional<std::string>> result;
    Server::read(connection, [&result, connection](std::optional<std::string> request) {
      if (!request) Server::cancel(connection);  // as the router does: the writer then stops
      result.set_value(std::move(request));
    });
    client(socket);
    auto delivered = result.get_future().get();
    asio::error_code ignored;
    socket.close(ignored);
    return delivered;
  }

  asio::io_context context_;
  asio::io_context clientContext_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

void sendAll(tcp::socket& socket, std::string_view bytes) {
  asio::error_code ignored;
  asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ignored);
}

TEST_F(Loopback, DeliversTheSameBytesWhetherSentAtOnceOrInPieces) {
  const std::string request = "POST /v1/score HTTP/1.1\r\nContent-Length: 11\r\n\r\n{\"chats\":1}";
  EXPECT_EQ(readWith([&](tcp::socket& s) { sendAll(s, request); }), request);
  EXPECT_EQ(readWith([&](tcp::socket& s) {
              for (char c : request) {
                sendAll(s, std::string_view(&c, 1));
                std::this_thread::yield();
              }
            }),
            request);
}

TEST_F(Loopback, CompletesAtTheHeadWithoutAUsableLength) {
  // The client keeps the connection open: completion must not wait for more.
  for (std::string head : {"GET /health HTTP/1.1\r\nAuthorization: Bearer k\r\n\r\n",
                           "POST /x HTTP/1.1\r\nContent-Length: -3\r\n\r\n",
                           "POST /x HTTP/1.1\r\nContent-Length: 7x\r\n\r\n"}) {
    EXPECT_EQ(readWith([&](tcp::socket& s) { sendAll(s, head); }), head);
  }
}

TEST_F(Loopback, KeepsBytesBeyondTheAnnouncedBody) {
  const std::string request = "POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nabcdef";
  EXPECT_EQ(readWith([&](tcp::socket& s) { sendAll(s, request); }), request);
}

TEST_F(Loopback, CompletesWithTheLastBytesEvenWhenThePeerClosesRightAfter) {
  const std::string request = "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  EXPECT_EQ(readWith([&](tcp::socket& s) {
              sendAll(s, request);
              s.shutdown(tcp::socket::shutdown_send);
            }),
            request);
}

TEST_F(Loopback, DeliversNothingForAnUnfinishedRequest) {
  const char* unfinished[] = {
      "",                                                    // nothing at all
      "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",   // body cut short
      "GET /health HTTP/1.1\nAuthorization: Bearer k\n\n",  // LF-only lines never end the head
      "GET /health HTTP/1.1\r\n",
  };
  for (const char* bytes : unfinished) {
    EXPECT_EQ(readWith([&](tcp::socket& s) {
                sendAll(s, bytes);
                s.shutdown(tcp::socket::shutdown_send);
              }),
              std::nullopt)
        << bytes;
  }
}

TEST_F(Loopback, GivesUpOnceAnUnfinishedRequestPassesTheLimit) {
  // A head that never ends, streamed in; the read stops past 50 MiB.
  std::atomic<std::size_t> sent = 0;
  auto delivered = readWith([&](tcp::socket& s) {
    std::string chunk(256 * 1024, 'a');
    asio::error_code error;
    while (!error && sent < Server::sizeLimit + 8 * Server::maxReceive) {
      sent += asio::write(s, asio::buffer(chunk), error);
    }
  });
  EXPECT_EQ(delivered, std::nullopt);
  // A body announced as huge is also given up once the limit is passed.
  delivered = readWith([&](tcp::socket& s) {
    sendAll(s, "POST /x HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\n");
    std::string chunk(256 * 1024, 'b');
    asio::error_code error;
    for (std::size_t n = 0; !error && n < Server::sizeLimit + 8 * Server::maxReceive;) {
      n += asio::write(s, asio::buffer(chunk), error);
    }
  });
  EXPECT_EQ(delivered, std::nullopt);
}

TEST_F(Loopback, ReplySendsOneResponseAndThenTheEndOfTheStream) {
  auto [client, connection] = connect();
  // A second request already waiting on the connection is never read, and
  // must not destroy the response.
  sendAll(client, "GET /health HTTP/1.1\r\n\r\nGET /health HTTP/1.1\r\n\r\n");
  Server::reply(connection, 503, Json{{"status", "loading"}});
  std::string received;
  asio::error_code error;
  char buffer[512];
  while (!error) {
    std::size_t n = client.read_some(asio::buffer(buffer), error);
    received.append(buffer, n);
  }
  EXPECT_EQ(error, asio::error::eof);
  EXPECT_EQ(received, Server::responseBytes(503, Json{{"status", "loading"}}));
}

TEST_F(Loopback, ReplyToAPeerThatHasGoneIsDroppedQuietly) {
  auto [client, connection] = connect();
  client.set_option(asio::socket_base::linger(true, 0));  // reset, not a clean close
  client.close();
  Server::reply(connection, 200, Json{{"big", std::string(4 << 20, 'x')}});
  // Nothing to observe but survival; a second reply on a fresh connection still works.
  auto [client2, connection2] = connect();
  Server::reply(connection2, 200, Json{{"status", "ok"}});
  std::string received;
  asio::error_code error;
  char buffer[512];
  while (!error) received.append(buffer, client2.read_some(asio::buffer(buffer), error));
  EXPECT_EQ(received, Server::responseBytes(200, Json{{"status", "ok"}}));
}

}  // namespace
}  // namespace velto::http
