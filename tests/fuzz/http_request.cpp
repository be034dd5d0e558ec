// One connection's bytes through the real front end: the listener, the
// framing (Server::read) and the router (Server::handle), with no model
// loaded. The input is written to a fresh connection, the write side shut,
// and the reply read to its end: it must be nothing at all (the connection
// closed without a response) or one well-formed HTTP/1.1 response whose
// Content-Length matches its body, which is JSON.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/listener.h"

namespace {

using namespace velto;

// Larger inputs add nothing the framing has not seen; the size limit is
// reached through a Content-Length header instead.
constexpr std::size_t maxInput = 1 << 16;

const std::string key = "fuzz-key";
const std::string noAdapter;
const std::string someAdapter = "/nonexistent/velto-fuzz-adapter";
// Which adapter path the next request sees; swapped between inputs only.
std::atomic<const std::string*> adapterPath{&noAdapter};

std::uint16_t serverPort() {
  // Never destroyed: its pool serves every input of the process.
  static http::Listener* listener = new http::Listener(
      0, http::Settings{[]() -> const std::string& { return key; },
                        []() -> const std::string& { return *adapterPath.load(); }},
      2);
  return listener->port();
}

[[noreturn]] void fail(const char* what, const std::string& reply) {
  std::fprintf(stderr, "http_request: %s\n--- reply (%zu bytes) ---\n%s\n", what, reply.size(),
               reply.c_str());
  std::abort();
}

// The reply to `request` on a new connection, read to the end of the stream.
std::string exchange(std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket() failed", std::strerror(errno));
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(serverPort());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // libFuzzer's timer signals interrupt the call; the connection then
    // completes on its own.
    if (errno != EINTR) fail("connect() failed", std::strerror(errno));
    pollfd writable{fd, POLLOUT, 0};
    while (::poll(&writable, 1, 5000) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (!(writable.revents & POLLOUT) || error != 0) fail("connect() failed", std::strerror(error));
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) fail("the server stopped reading", "");
    if (n < 0) break;  // the server answered and closed before taking everything
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) fail("no end of the reply within 5 s", reply);
    if (n < 0 && errno == ECONNRESET) break;  // a close with request bytes unread
    if (n < 0) fail("recv() failed", std::strerror(errno));
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

void checkReply(const std::string& reply) {
  if (reply.empty()) return;
  std::size_t headEnd = reply.find("\r\n\r\n");
  if (headEnd == std::string::npos) fail("the reply has no end of head", reply);
  std::string_view head = std::string_view(reply).substr(0, headEnd);
  std::string_view body = std::string_view(reply).substr(headEnd + 4);
  if (head.size() < 13 || !head.starts_with("HTTP/1.1 ") || head[12] != ' ')
    fail("malformed status line", reply);
  for (std::size_t i = 9; i < 12; ++i)
    if (head[i] < '0' || head[i] > '9') fail("malformed status code", reply);
  int status = std::atoi(std::string(head.substr(9, 3)).c_str());
  if (status < 200 || status > 599) fail("status out of range", reply);
  std::optional<std::size_t> length;
  std::size_t start = head.find("\r\n");
  while (start != std::string_view::npos) {
    start += 2;
    std::size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) fail("malformed header line", reply);
    if (line.substr(0, colon) == "Content-Length") {
      if (length) fail("two Content-Length headers", reply);
      std::string value(trimmed(line.substr(colon + 1)));
      char* rest = nullptr;
      unsigned long long parsed = std::strtoull(value.c_str(), &rest, 10);
      if (value.empty() || *rest != '\0') fail("unreadable Content-Length", reply);
      length = static_cast<std::size_t>(parsed);
    }
    start = end;
  }
  if (!length) fail("no Content-Length header", reply);
  if (*length != body.size()) fail("Content-Length does not match the body", reply);
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) fail("the body is not a JSON object", reply);
  if (status == 200) fail("a 200 without a model", reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > maxInput) return 0;
  std::string_view request(reinterpret_cast<const char*>(data), size);
  // Odd-sized inputs run with an adapter configured, even-sized ones without.
  adapterPath.store(size % 2 ? &someAdapter : &noAdapter);
  std::string reply = exchange(request);
  checkReply(reply);
  // A request that never completed its head cannot have been answered.
  if (!reply.empty() && request.find("\r\n\r\n") == std::string_view::npos)
    fail("a reply to a request without a complete head", reply);
  return 0;
}
