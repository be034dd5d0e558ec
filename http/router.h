#pragma once
// The front door: reads one request per connection, checks the bearer key,
// routes on the request line and answers through Server::reply.

#include <functional>
#include <string>

#include "http/wire.h"

namespace velto::http {

// What the front end reads of the process's configuration, at the moment it
// needs it.
struct Settings {
  std::function<const std::string&()> key;          // the bearer key, never empty
  std::function<const std::string&()> adapterPath;  // empty: no adapter configured
};

namespace Server {

// Serves one accepted connection: reads the request and answers it, or closes
// the connection without a response when no complete head arrived. Requests
// that pass the key check continue on `executor` (the worker pool).
void handle(ConnectionPtr connection, const Settings& settings, asio::any_io_executor executor);

}  // namespace Server

}  // namespace velto::http
