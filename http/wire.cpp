/*
 * Moves the bytes of one connection through chains of asynchronous socket operations. The Server
 * functions that touch the socket dispatch to its executor first. A Reader repeats wait, receive
 * and check until the request is complete or has failed, then hands the outcome to its callback;
 * after a reply is written, a Closer ends the connection. Both objects live only through the
 * shared pointers held by their pending handlers, so they must be created with make_shared.
 */
#include "http/wire.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "http/text.h"

namespace velto::http {

namespace {

constexpr std::string_view terminator = "\r\n\r\n";

// One read chain: the buffer grows with every receive; only one receive is
// outstanding at a time.
class Reader : public std::enable_shared_from_this<Reader> {
 public:
  Reader(ConnectionPtr connection, ReadDone done)
      : connection_(std::move(connection)), done_(std::move(done)) {}

  void next() {
    // Waiting for readability first lets each receive take what has arrived
    // (up to 1 MiB) without reserving 1 MiB per idle connection.
    connection_->socket.async_wait(
        asio::socket_base::wait_read,
        [self = shared_from_this()](const asio::error_code& error) { self->readable(error); });
  }

 private:
  void readable(asio::error_code error) {
    std::size_t received = 0;
    if (!error) {
      std::size_t available = connection_->socket.available(error);
      if (!error) {
        // A readable socket with nothing available usually means end of stream. Asking for at
        // least one byte makes the receive report that; a zero-length one would succeed with
        // nothing and the chain would spin.
        std::size_t want = std::clamp<std::size_t>(available, 1, Server::maxReceive);
        std::size_t old = buffer_.size();
        buffer_.resize(old + want);
        // Set once, before the first receive, so that a wake-up without data cannot block a pool
        // thread.
        if (!nonBlocking_) {
          connection_->socket.non_blocking(true, error);
          nonBlocking_ = !error;
        }
        if (!error) received = connection_->socket.read_some(asio::buffer(buffer_.data() + old, want), error);
        // Cuts the buffer back to what arrived, which also removes the added space after a failed
        // receive.
        buffer_.resize(old + received);
        // Not a failure: the data was not there after all, so the chain waits again.
        if (error == asio::error::would_block || error == asio::error::try_again) {
          error.clear();
          if (received == 0) {
            next();
            return;
          }
        }
      }
    }
    step(received, error);
  }

  void step(std::size_t received, const asio::error_code& error) {
    if (!headEnd_ && received > 0) {
      // Equivalent to searching the whole buffer again: a terminator can only
      // start in the last three bytes of the previous scan or later.
      std::size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
      std::size_t at = std::string_view(buffer_).find(terminator, from);
      scanned_ = buffer_.size();
      if (at != std::string_view::npos) {
        headEnd_ = at;
        length_ = Server::contentLength(std::string_view(buffer_).substr(0, at));
      }
    }
    if (headEnd_) {
      // The bytes after the terminator: with the head ending at 100 and 150 bytes in the buffer,
      // the body has 46 so far.
      auto bodyLength = static_cast<std::int64_t>(buffer_.size() - *headEnd_ - terminator.size());
      if (bodyLength >= length_) {
        finish(std::move(buffer_));
        return;
      }
    }
    // Checked after completeness, so a request whose last piece takes it past the limit is still
    // delivered.
    if (error || buffer_.size() > Server::sizeLimit) {
      finish(std::nullopt);
      return;
    }
    next();
  }

  void finish(std::optional<std::string> request) {
    // Moving the callback out first releases what it captured as soon as this call returns, even
    // if the Reader lives a little longer.
    auto done = std::move(done_);
    done(std::move(request));
  }

  ConnectionPtr connection_;
  ReadDone done_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  // Empty until the terminator is found; from then on the search is skipped and length_ holds the
  // announced length.
  std::optional<std::size_t> headEnd_;
  std::int64_t length_ = 0;
  bool nonBlocking_ = false;
};

// After the response, the send side is shut; the socket is closed once the
// peer closes too, or after a short grace time. Closing at once while unread
// request bytes are pending would reset the connection and could destroy the
// response before the peer has read it.
class Closer : public std::enable_shared_from_this<Closer> {
 public:
  explicit Closer(ConnectionPtr connection)
      : connection_(std::move(connection)), timer_(connection_->socket.get_executor()) {}

  void start() {
    asio::error_code ignored;
    connection_->socket.shutdown(asio::socket_base::shutdown_send, ignored);
    timer_.expires_after(std::chrono::seconds(2));
    // The handler also runs when the timer is cancelled; closed_ makes that second close do
    // nothing.
    timer_.async_wait([self = shared_from_this()](const asio::error_code&) { self->close(); });
    drain();
  }

 private:
  void drain() {
    // The bytes are thrown away. Closing the socket on timeout fails the pending read, which ends
    // this chain.
    connection_->socket.async_read_some(
        asio::buffer(scratch_), [self = shared_from_this()](const asio::error_code& error, std::size_t) {
          if (error) {
            self->close();
          } else {
            self->drain();
          }
        });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    timer_.cancel();
    connection_->socket.close(ignored);
  }

  // Must stay declared before timer_, which is initialised from its socket's executor.
  ConnectionPtr connection_;
  asio::steady_timer timer_;
  char scratch_[4096];
  bool closed_ = false;
};

}  // namespace

namespace Server {

void read(ConnectionPtr connection, ReadDone done) {
  auto executor = connection->socket.get_executor();
  auto reader = std::make_shared<Reader>(std::move(connection), std::move(done));
  asio::dispatch(executor, [reader] { reader->next(); });
}

void reply(ConnectionPtr connection, int status, const Json& payload) {
  // Built before the dispatch, so payload need not outlive this call. The shared string stays
  // alive in the write handler, as the write reads from it until it completes.
  auto bytes = std::make_shared<std::string>(responseBytes(status, payload));
  auto executor = connection->socket.get_executor();
  asio::dispatch(executor, [connection = std::move(connection), bytes]() mutable {
    // The reference is taken before connection is moved into the handler; the Connection itself
    // stays where it is.
    auto& socket = connection->socket;
    asio::async_write(socket, asio::buffer(*bytes),
                      [connection = std::move(connection), bytes](const asio::error_code&, std::size_t) {
                        std::make_shared<Closer>(connection)->start();
                      });
  });
}

void cancel(ConnectionPtr connection) {
  auto executor = connection->socket.get_executor();
  asio::dispatch(executor, [connection = std::move(connection)] {
    asio::error_code ignored;
    connection->socket.close(ignored);
  });
}

void watchForReset(ConnectionPtr connection, std::shared_ptr<std::atomic<bool>> gone) {
  auto executor = connection->socket.get_executor();
  asio::dispatch(executor, [connection = std::move(connection), gone = std::move(gone)]() mutable {
    auto& socket = connection->socket;
    if (!socket.is_open()) return;
    socket.async_wait(asio::socket_base::wait_read,
                      [connection, gone = std::move(gone)](const asio::error_code& error) mutable {
                        // A closed socket ends the watch before its native handle is used.
                        if (error == asio::error::operation_aborted || !connection->socket.is_open()) return;
                        char byte;
                        // Peeking leaves the byte in the socket, and MSG_DONTWAIT keeps the strand
                        // from blocking. A result of 0 or 1 matches neither branch below and ends
                        // the watch.
                        ssize_t n = ::recv(connection->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                          watchForReset(std::move(connection), std::move(gone));
                        } else if (n < 0 && errno != EBADF) {
                          gone->store(true, std::memory_order_relaxed);
                        }
                      });
  });
}

std::int64_t contentLength(std::string_view head) {
  std::string text = decodeUtf8Lossy(head);
  for (std::string_view line : splitLines(text)) {
    if (!lowerCase(line).starts_with("content-length:")) continue;
    // The second non-empty piece between colons, as received.
    int piece = 0;
    std::size_t start = 0;
    // Content-Length: 42 splits into the name and " 42", and the second piece is trimmed and
    // parsed. The first such header line decides; later ones are not read.
    while (start <= line.size()) {
      std::size_t end = line.find(':', start);
      if (end == std::string_view::npos) end = line.size();
      std::string_view part = line.substr(start, end - start);
      if (!part.empty() && ++piece == 2) return parseInt64(trimSpaces(part)).value_or(0);
      start = end + 1;
    }
    return 0;
  }
  return 0;
}

std::string responseBytes(int status, const Json& payload) {
  std::string body = writeJson(payload).value_or(std::string());
  std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace Server

}  // namespace velto::http
