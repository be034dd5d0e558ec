#include "app/startup.h"

#include <sys/resource.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <climits>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "app/config.h"
#include "http/endpoints.h"
#include "http/listener.h"
#include "model/model.h"

namespace velto::app {

namespace {

constexpr std::string_view usage = "usage: velto-privacy-model --model DIR --port N --key KEY\n";

// One write of the whole text to standard error.
void writeError(std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

// Start-up failed: the error's text on standard error and a failure status.
// The threads of the listener and the model are still running, so the
// process ends without running destructors.
[[noreturn]] void fail(std::string_view what) {
  writeError(std::string(what) + "\n");
  std::_Exit(1);
}

// Raises the soft limit on open descriptors to the hard one: every
// connection holds one, and the server sets no limit of its own.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = limit.rlim_max;
#ifdef __APPLE__
  if (wanted > OPEN_MAX) wanted = OPEN_MAX;
#endif
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Memory the model frees goes back to the system. glibc serves a block from
// mmap when it is at least the mmap threshold, and each mapped block freed
// raises the threshold to its size (up to 32 MiB); after the first such free,
// the buffers of a forward pass (activations, key-value caches of a few MiB
// per layer) come from the heap, whose freed pieces stay resident between the
// ones still in use. A 2048-token prompt on a 4-bit 0.6B model then peaked at
// 812 MiB of resident memory instead of 660, and 280 MiB of it stayed after the
// request. A threshold set once stays fixed: blocks of 128 KiB and more are
// mapped, and unmapped when freed (MLX keeps its own cache of buffers for
// reuse, cleared after each prefill and scoring pass).
void returnFreedMemory() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace

int run() {
  if (Config::modelPath().empty() || Config::port() == 0 || Config::key().empty()) {
    writeError(usage);
    return 2;
  }

  raiseDescriptorLimit();
  returnFreedMemory();
  http::Listener* listener = nullptr;
  try {
    // Lives until the process ends.
    listener = new http::Listener(Config::port(), http::Settings{&Config::key, &Config::adapterPath});
  } catch (const std::exception& error) {
    fail(error.what());
  }
  (void)listener;

  std::promise<std::exception_ptr> loaded;
  auto result = loaded.get_future();
  try {
    std::filesystem::path directory = http::directoryPath(Config::modelPath());
    model::Server::model().load(directory, [&loaded](std::exception_ptr error) { loaded.set_value(error); });
  } catch (const std::exception& error) {
    fail(error.what());
  }
  if (std::exception_ptr error = result.get()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("[model] loading failed with an unknown error");
    }
  }

  writeError("ready on 127.0.0.1:" + std::to_string(Config::port()) + "\n");
  for (;;) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(3600));
  }
}

}  // namespace velto::app
