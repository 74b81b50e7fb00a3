// The console display: drawing only on a terminal, exact bar and spinner
// texts, message cutting, and the debug-mask gate.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "updater/UpdaterDisplay.h"

namespace {

// Runs body with standard output sent to a pseudo-terminal (or to a file when
// terminal is false) and answers what it wrote. columns: the terminal's width
// (0: a terminal that does not say).
template <typename Body>
std::string captureStdout(bool terminal, Body body, unsigned short columns = 0) {
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  int master = -1, slave = -1;
  cltest::TempDir dir;
  const std::string file = dir / "out";
  if (terminal) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, columns ? &size : nullptr), 0);
    termios raw;
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
  } else {
    slave = fileno(fopen(file.c_str(), "w"));
  }
  dup2(slave, STDOUT_FILENO);
  body();
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(slave);
  std::string out;
  if (terminal) {
    char buf[8192];
    for (;;) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(master, &set);
      timeval tv{0, 200000};
      if (select(master + 1, &set, nullptr, nullptr, &tv) <= 0) break;
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    close(master);
  } else {
    out = cltest::readFile(file);
  }
  return out;
}

TEST(Display, ProgressBarHalfWay) {
  const std::string out = captureStdout(true, [] { CLI_Display().showProgress(0.5, nullptr); });
  EXPECT_EQ(out, "\r[" + std::string(34, '=') + ">" + std::string(34, ' ') + "] ( 50% ) ");
}

TEST(Display, ProgressBarFullAndEmpty) {
  EXPECT_EQ(captureStdout(true, [] { CLI_Display().showProgress(1.0, nullptr); }),
            "\r[" + std::string(69, '=') + "> ] (100% ) ");
  EXPECT_EQ(captureStdout(true, [] { CLI_Display().showProgress(0.0, nullptr); }),
            "\r[>" + std::string(68, ' ') + "] (  0% ) ");
}

TEST(Display, ProgressBarWithLabel) {
  // label of 5: n = trunc(60 * 0.25) = 15, spaces = 64 - 5 - 15 = 44
  EXPECT_EQ(captureStdout(true, [] { CLI_Display().showProgress(0.25, "block"); }),
            "\r (block) [" + std::string(15, '=') + ">" + std::string(44, ' ') + "] ( 25% ) ");
}

// What a line of the display puts on the screen: the pieces between the
// carriage returns, the widest of them, and the width of the last erase.
struct Drawn {
  size_t widest = 0;
  size_t erase = 0;
  std::string full;  // the 100 % bar
};

Drawn draw(unsigned short columns, const char* label) {
  Drawn d;
  const std::string out = captureStdout(
      true,
      [label] {
        CLI_Display display;
        for (double f : {0.0, 0.33, 0.5, 0.99, 1.0}) display.showProgress(f, label);
        display.clearLine(false);
      },
      columns);
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at < out.size()) {
    size_t next = out.find('\r', at + 1);
    if (next == std::string::npos) next = out.size();
    pieces.push_back(out.substr(at + 1, next - at - 1));
    at = next;
  }
  // The last two pieces are the erase's spaces and what follows its closing "\r".
  EXPECT_GE(pieces.size(), 6u) << out;
  if (pieces.size() < 6) return d;
  for (size_t i = 0; i + 2 < pieces.size(); ++i) d.widest = std::max(d.widest, pieces[i].size());
  d.full = pieces[4];
  d.erase = pieces[pieces.size() - 2].size();
  EXPECT_EQ(pieces[pieces.size() - 2], std::string(d.erase, ' '));
  return d;
}

// The bar never reaches the terminal's last column (so it never wraps onto a
// new line), keeps its percentage, and is erased by exactly its own width; a
// wide terminal gets the standard bar.
TEST(Display, ProgressBarFitsTheTerminal) {
  for (unsigned short columns : {40, 80, 200}) {
    for (const char* label : {static_cast<const char*>(nullptr), "block"}) {
      SCOPED_TRACE(std::to_string(columns) + (label ? " with a label" : ""));
      const Drawn d = draw(columns, label);
      EXPECT_LT(d.widest, size_t(columns));
      EXPECT_EQ(d.erase, d.widest);
      EXPECT_NE(d.full.find("(100% ) "), std::string::npos) << d.full;
      EXPECT_NE(d.full.find('>'), std::string::npos) << d.full;
      if (columns == 200) {
        EXPECT_EQ(d.full, label ? " (block) [" + std::string(60, '=') + "> ] (100% ) "
                                : "[" + std::string(69, '=') + "> ] (100% ) ");
      }
    }
  }
  // Too narrow for any bar: the percentage alone.
  const Drawn tiny = draw(8, nullptr);
  EXPECT_EQ(tiny.full, "100% ");
}

TEST(Display, SpinnerCyclesThroughEightFrames) {
  const std::string out = captureStdout(true, [] {
    CLI_Display display;
    for (int i = 0; i < 9; ++i) display.showActivity(true, nullptr);
  });
  // The frame counter is shared by every display; find where this run began.
  const char* frames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};
  std::string expected[8];
  for (int start = 0; start < 8; ++start) {
    std::string text;
    for (int i = 0; i < 9; ++i) text += std::string("\r ") + frames[(start + i) % 8] + "      \r";
    expected[start] = text;
  }
  bool matched = false;
  for (const auto& e : expected) matched = matched || out == e;
  EXPECT_TRUE(matched) << out;
}

TEST(Display, ActivityOffAndClearLineErase) {
  const std::string erase = "\r" + std::string(88, ' ') + "\r";
  EXPECT_EQ(captureStdout(true, [] { CLI_Display().showActivity(false, "x"); }), erase);
  EXPECT_EQ(captureStdout(true, [] { CLI_Display().clearLine(false); }), erase);
  EXPECT_EQ(captureStdout(true, [] { CLI_Display().clearLine(true); }), "");
}

TEST(Display, NothingDrawnWhenRedirected) {
  const std::string out = captureStdout(false, [] {
    CLI_Display display;
    display.showProgress(0.5, nullptr);
    display.showActivity(true, "x");
    display.showActivity(false, nullptr);
    display.clearLine(false);
    displayPrint(&display, kDisplayInfo, "line %d", 1);
  });
  EXPECT_EQ(out, "line 1\n");
}

// --json draws on standard error: a terminal on standard output gets no byte
// of the spinner, the bar or their erase.
TEST(Display, DrawingMovedOffStandardOutput) {
  const std::string out = captureStdout(true, [] {
    CLI_Display display;
    display.drawOn(stderr);
    display.showActivity(true, "Downloading");
    display.showProgress(0.5, nullptr);
    display.clearLine(false);
    displayPrint(&display, kDisplayInfo, "line %d", 1);
  });
  EXPECT_EQ(out, "line 1\n");
}

TEST(Display, LongMessageIsCutTo2047Characters) {
  const std::string longText(3000, 'a');
  const std::string out = captureStdout(false, [&] {
    CLI_Display display;
    displayPrint(&display, kDisplayInfo, "%s", longText.c_str());
  });
  EXPECT_EQ(out, std::string(2047, 'a') + "\n");
}

TEST(Display, SuppressedDisplayPrintsNothing) {
  const std::string out = captureStdout(false, [] {
    CLI_Display display;
    display.suppressOutput = true;
    displayPrint(&display, kDisplayInfo, "hidden");
  });
  EXPECT_EQ(out, "");
}

// debugLog writes to its sink only for mask 0 or a bit the debug mask holds.
TEST(DebugLog, MaskGatesTraces) {
  cltest::TempDir dir;
  FILE* sink = fopen((dir / "log").c_str(), "w");
  ASSERT_NE(sink, nullptr);
  setDebugOutput(sink);
  const uint32_t before = getDebugMask();
  debugLog(0x100, "gated\n");
  debugLog(0, "always\n");
  setDebugMask(0x100);
  debugLog(0x100, "open %d\n", 7);
  debugLog(0x200, "still gated\n");
  setDebugOutput(nullptr);
  fclose(sink);
  EXPECT_EQ(before & 0x100, 0u);
  EXPECT_EQ(cltest::readFile(dir / "log"), "always\nopen 7\n");
  setDebugMask(0x20);
  EXPECT_EQ(getDebugMask() & 0x120, 0x120u);  // bits accumulate, never clear
}

}  // namespace
