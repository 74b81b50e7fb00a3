// The simulator's command line, row by row of each mode's option table: the
// row is in that mode's --help as "NAME ARGUMENT" (in the form help2man reads),
// and the program reads the row as it says (a value it needs and is not given,
// a switch that takes none).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "SimDeviceOptions.h"
#include "SimIspOptions.h"
#include "SimSdpOptions.h"
#include "TestSupport.h"

namespace {

struct Row {
  std::string name;
  const char* argument;
};

struct Mode {
  std::vector<std::string> switches;  // what chooses the mode
  std::vector<Row> rows;
};

template <class Settings>
std::vector<Row> rowsOf(const sim::OptionTable<Settings>& table) {
  std::vector<Row> rows;
  for (const auto& row : table) rows.push_back({row.name, row.argument});
  return rows;
}

std::vector<Mode> modes() {
  return {{{}, rowsOf(sim::deviceOptions())},
          {{"--isp"}, rowsOf(sim::ispOptions())},
          {{"--sdp"}, rowsOf(sim::sdpOptions())}};
}

cltest::RunResult run(const Mode& mode, const std::vector<std::string>& args) {
  std::vector<std::string> all = mode.switches;
  all.insert(all.end(), args.begin(), args.end());
  return cltest::runProgram(cltest::binPath("corelatch-sim"), all, {{}, {}, "", 10, ""});
}

std::string modeName(const Mode& mode) { return mode.switches.empty() ? "device" : mode.switches[0]; }

// What the help's entries list: a line "  --name ARG  text" (or the head padded
// to the help's column) gives "--name ARG"; heads that share an entry are
// separated by ", ".
std::set<std::string> helpHeads(const std::string& help) {
  std::set<std::string> heads;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("  -", 0) != 0) continue;
    const std::string head = line.substr(2, line.find("  ", 2) - 2);
    for (size_t at = 0;;) {
      const size_t comma = head.find(", ", at);
      heads.insert(head.substr(at, comma - at));
      if (comma == std::string::npos) break;
      at = comma + 2;
    }
  }
  return heads;
}

TEST(SimOptions, EveryRowIsInItsModesHelpWithItsArgument) {
  for (const Mode& mode : modes()) {
    cltest::RunResult r = run(mode, {"--help"});
    ASSERT_EQ(r.status, 0) << modeName(mode) << r.err;
    const std::set<std::string> heads = helpHeads(r.out);
    for (const Row& row : mode.rows) {
      const std::string head = row.argument ? row.name + " " + row.argument : row.name;
      EXPECT_EQ(heads.count(head), 1u) << modeName(mode) << ": " << head << " is not an entry of\n" << r.out;
    }
  }
}

TEST(SimOptions, AValueLeftOutIsAOneLineError) {
  for (const Mode& mode : modes())
    for (const Row& row : mode.rows) {
      if (!row.argument) continue;
      cltest::RunResult r = run(mode, {row.name});
      EXPECT_EQ(r.status, 2) << modeName(mode) << " " << row.name;
      EXPECT_EQ(r.err, "corelatch-sim: " + row.name + " needs a value\n") << modeName(mode);
    }
}

// A switch followed by an option the mode does not know: the switch takes no
// value, so the unknown option is what the one-line error names.
TEST(SimOptions, AfterEachSwitchAnUnknownOptionIsAOneLineError) {
  for (const Mode& mode : modes())
    for (const Row& row : mode.rows) {
      if (row.argument) continue;
      cltest::RunResult r = run(mode, {row.name, "--no-such-option"});
      if (row.name == "--help") {  // the help ends the reading of the command line
        EXPECT_EQ(r.status, 0) << modeName(mode);
        EXPECT_EQ(r.out.rfind("Usage: corelatch-sim", 0), 0u) << modeName(mode);
        continue;
      }
      EXPECT_EQ(r.status, 2) << modeName(mode) << " " << row.name;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(r.err.rfind("corelatch-sim: unknown option ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find("--no-such-option (see "), std::string::npos) << r.err;
    }
}

}  // namespace
