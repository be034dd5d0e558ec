#include <csignal>

#include "app/config.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  // A peer that closes early must never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  velto::app::saveArguments(argc, argv);
  velto::app::hideSecretArguments(argc, argv);
  return velto::app::run();
}
