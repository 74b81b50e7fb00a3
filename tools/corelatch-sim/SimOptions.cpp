#include "SimOptions.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

// Where the help text of an entry starts. At least two spaces stand between
// the head and the text, which is what tells help2man (and a reader) where the
// head ends: a longer head pushes the first line's text to the right.
constexpr size_t kHelpColumn = 24;

}  // namespace

std::string formatHelp(const HelpFrame& frame, const std::vector<HelpEntry>& entries) {
  std::string out = frame.intro;
  for (size_t k = 0; k < entries.size(); ++k) {
    const HelpEntry& e = entries[k];
    if (k == 0 || e.section != entries[k - 1].section) {
      out += "\n";
      if (!e.section.empty()) out += e.section + "\n";
    }
    std::string line = "  " + e.head;
    line += line.size() + 2 <= kHelpColumn ? std::string(kHelpColumn - line.size(), ' ') : "  ";
    size_t start = 0;
    while (true) {
      const size_t end = e.help.find('\n', start);
      out += line + e.help.substr(start, end - start) + "\n";
      if (end == std::string::npos) break;
      start = end + 1;
      line = std::string(kHelpColumn, ' ');
    }
    if (k + 1 == entries.size() || entries[k + 1].section != e.section)
      for (const auto& note : frame.notes)
        if (note.first == e.section) out += note.second + "\n";
  }
  return out + "\n" + frame.closing;
}

std::string parseNumber(const std::string& name, const std::string& text, int base, unsigned long max,
                        unsigned long& out) {
  errno = 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, base);
  if (errno || text.empty() || *end || text[0] == '-' || v > max) return "bad value for " + name + ": " + text;
  out = v;
  return "";
}

void printHelpAndExit(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::exit(0);
}

void optionFail(const std::string& message) {
  std::fprintf(stderr, "corelatch-sim: %s\n", message.c_str());
  std::exit(2);
}

}  // namespace sim
