#pragma once
// The bytes on a connection: Server::read collects one request, Server::reply
// writes the one response and closes the connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "http/json_writer.h"

namespace velto::http {

// An accepted connection. Its socket's executor is a strand, so the handlers
// of one connection never run at the same time.
struct Connection {
  explicit Connection(asio::ip::tcp::socket socket) : socket(std::move(socket)) {}
  asio::ip::tcp::socket socket;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// The request's bytes, or nothing when the read gave up.
using ReadDone = std::function<void(std::optional<std::string>)>;

namespace Server {

inline constexpr std::size_t maxReceive = 1048576;
inline constexpr std::size_t sizeLimit = 52428800;

// Receives pieces of at most 1 MiB until the head (ended by CR LF CR LF) and
// the body its content length announces are in, then calls `done` once with
// every byte received; gives up (nothing) on end of stream, an error or an
// unfinished request larger than sizeLimit. Returns at once.
void read(ConnectionPtr connection, ReadDone done);

// Sends the response for `status` and `payload` in one write, then closes
// the connection so that the peer reads the end of the stream after the body.
// Callable from any thread; a peer that has gone away is ignored.
void reply(ConnectionPtr connection, int status, const Json& payload);

// Closes the connection without a response.
void cancel(ConnectionPtr connection);

// Watches a connection whose request waits for the model and sets `gone` once
// the peer has reset it: no reply can reach such a peer. An end of stream
// proves nothing (a peer may half-close and still read its reply), so the
// watch ends there, as it does on further request bytes or on the close.
void watchForReset(ConnectionPtr connection, std::shared_ptr<std::atomic<bool>> gone);

// The content length that a request head (the text before CR LF CR LF, as
// received) announces; 0 when it names none or an unreadable one.
std::int64_t contentLength(std::string_view head);

// The complete response bytes for `status` and `payload`; the body is empty
// when the payload cannot be written as JSON.
std::string responseBytes(int status, const Json& payload);

}  // namespace Server

}  // namespace velto::http
