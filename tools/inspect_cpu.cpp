// velto-inspect cpu: the machine as the CPU kernels see it, so that a figure
// measured with them can say which code made it.
//
//   cpu             {"isa": the kernels' instruction-set variant (what
//                   runtime/cpu/isa.* chooses, as the server does),
//                   "supported": every variant this processor can run,
//                   "cpus": CPUs of the affinity mask (the kernel team's size),
//                   "processor": the processor's model name, "" when unknown,
//                   "processor_id": vendor, family, model and stepping (x86)}

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/cpu/isa.h"
#include "runtime/cpu/threads.h"
#include "tools/inspect.h"

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace velto::inspect {

namespace {

namespace cpu = runtime::cpu;

std::string trimmed(const std::string& s) {
  auto first = s.find_first_not_of(" \t");
  auto last = s.find_last_not_of(" \t\r");
  return first == std::string::npos ? "" : s.substr(first, last - first + 1);
}

struct Processor {
  std::string name;  // the model name
  std::string id;    // vendor, family, model and stepping where the system gives them
};

// The first processor of /proc/cpuinfo ("model name" on x86, "Hardware" or
// "Model" on some arm64 kernels; a hypervisor may give a generic name, so the
// family numbers go with it); machdep.cpu.brand_string on a Mac.
Processor processor() {
  Processor p;
#if defined(__APPLE__)
  char name[256] = {};
  std::size_t size = sizeof name - 1;
  if (sysctlbyname("machdep.cpu.brand_string", name, &size, nullptr, 0) == 0) p.name = name;
#else
  std::ifstream in("/proc/cpuinfo");
  std::string line, vendor, family, model, stepping, fallback;
  while (std::getline(in, line)) {
    if (trimmed(line).empty() && !p.name.empty()) break;  // the end of the first processor
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto key = trimmed(line.substr(0, colon));
    auto value = trimmed(line.substr(colon + 1));
    if (key == "model name") p.name = value;
    else if (key == "vendor_id") vendor = value;
    else if (key == "cpu family") family = value;
    else if (key == "model") model = value;
    else if (key == "stepping") stepping = value;
    else if ((key == "Hardware" || key == "Model") && fallback.empty()) fallback = value;
  }
  if (p.name.empty()) p.name = fallback;
  if (!family.empty())
    p.id = vendor + " family " + family + " model " + model + " stepping " + stepping;
#endif
  return p;
}

}  // namespace

int cpuInfo(const Args& args) {
  if (!args.empty())
    throw std::invalid_argument("[inspect] unexpected argument '" + args[0] +
                                "'; usage: velto-inspect cpu");
  const auto machine = processor();
  auto supported = nlohmann::json::array();
  for (auto isa : cpu::kAllIsas)
    if (cpu::isaSupported(isa)) supported.push_back(cpu::isaName(isa));
  nlohmann::json out{{"isa", cpu::isaName(cpu::activeIsa())},
                     {"supported", supported},
                     {"cpus", cpu::availableCpus()},
                     {"processor", machine.name},
                     {"processor_id", machine.id}};
  auto text = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace velto::inspect
