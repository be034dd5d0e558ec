#pragma once
// The process's start-up: check the settings, open the listener, load the
// model, announce readiness, then keep the process alive.

namespace velto::app {

// Runs start-up after saveArguments(); returns only with the usage exit
// status 2, and ends the process itself when start-up fails.
int run();

}  // namespace velto::app
