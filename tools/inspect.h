#pragma once
// Subcommands of velto-inspect, one file each. Each takes the arguments after
// its name and returns the process's exit status.

#include <string>
#include <vector>

namespace velto::inspect {

using Args = std::vector<std::string>;

int encode(const Args& args);    // inspect_tokenizer.cpp
int decode(const Args& args);    // inspect_tokenizer.cpp
int render(const Args& args);    // inspect_render.cpp
int prompt(const Args& args);    // inspect_runtime.cpp
int generate(const Args& args);  // inspect_runtime.cpp
int logits(const Args& args);    // inspect_runtime.cpp
int score(const Args& args);     // inspect_score.cpp
int cpuInfo(const Args& args);   // inspect_cpu.cpp

// Every byte of standard input, read in binary mode.
std::string readStdin();  // inspect_main.cpp

}  // namespace velto::inspect
