/*
 * Pins down, by example, how parsePort reads text as a port and how argument finds a value in the
 * saved command line.
 */
#include <gtest/gtest.h>

#include "app/config.h"

namespace velto::app {
namespace {

TEST(PortParsing, AcceptsSignsAndLeadingZerosOnlyWithinRange) {
  // A port of 0 is also the result for rejected text, so "0" and "80a" look alike to the caller.
  // The value decides, not the length: 65535 behind twenty zeros passes, 65536 does not.
  struct Case {
    const char* text;
    std::uint16_t port;
  } cases[] = {
      {"8080", 8080}, {"+8080", 8080}, {"008080", 8080}, {"65535", 65535}, {"1", 1},
      {"0000000000000000000065535", 65535}, {"-0", 0}, {"+0", 0},
      {"65536", 0}, {"0", 0}, {"-1", 0}, {"8080 ", 0}, {" 8080", 0}, {"0x1F90", 0},
      {"80a", 0}, {"", 0}, {"+", 0}, {"-", 0}, {"++80", 0}, {"+-80", 0},
      {"99999999999999999999", 0}, {"８０", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePort(c.text), c.port) << "'" << c.text << "'";
}

TEST(ArgumentLookup, TakesTheElementAfterTheFirstOccurrence) {
  const char* argv[] = {"/bin/velto-privacy-model", "--model", "/m", "--key", "--port", "--port", "8080",
                        "--model", "/b", "--empty", "", "--last"};
  // Must come before the lookups, which take only a name.
  saveArguments(static_cast<int>(std::size(argv)), argv);
  EXPECT_EQ(argument("--model"), "/m");
  EXPECT_EQ(argument("--key"), "--port");   // a value may look like a flag
  EXPECT_EQ(argument("--port"), "--port");  // first occurrence only
  // An empty value is still a value, unlike "--last", which has no element after it.
  EXPECT_EQ(argument("--empty"), "");
  EXPECT_EQ(argument("--last"), std::nullopt);
  EXPECT_EQ(argument("--adapter"), std::nullopt);
  EXPECT_EQ(argument("--MODEL"), std::nullopt);
  EXPECT_EQ(argument("/bin/velto-privacy-model"), "--model");  // the program path takes part
}

}  // namespace
}  // namespace velto::app
