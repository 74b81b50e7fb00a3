// The command line of each mode as one table: a row per option says how it is
// written, what the help says about it and what it does. The parser walks the
// table and --help is printed from it, so the two cannot tell different stories.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sim {

template <class Settings>
struct Option {
  const char* name;      // "--tcp"
  const char* argument;  // the value's name in the help ("PORT"); nullptr: takes no value
  // Help lines, '\n' between them. "" lists the option with the next row's entry,
  // before its name ("--model N, --firmware VERSION, --build N  their text").
  const char* help;
  const char* section;  // heading of its group in the help, "" for none
  // Takes the value ("" for a switch) into the settings; answers an error text,
  // "" when the value is good.
  std::string (*apply)(Settings& settings, const std::string& name, const std::string& value);
};

template <class Settings>
using OptionTable = std::vector<Option<Settings>>;

// The help's fixed text around the rows.
struct HelpFrame {
  const char* intro;  // usage and what the mode is, before the first group
  // Text printed after the rows of the group with this heading.
  std::vector<std::pair<std::string, std::string>> notes;
  const char* closing;  // after the last group: what the program prints and how it ends
};

// One option's place in the help: its head ("--name ARG") and help lines.
struct HelpEntry {
  std::string section, head, help;
};
std::string formatHelp(const HelpFrame& frame, const std::vector<HelpEntry>& entries);

// "bad value for NAME: TEXT" unless TEXT is a whole number in BASE (0: C's
// prefixes), not negative and at most MAX.
std::string parseNumber(const std::string& name, const std::string& text, int base, unsigned long max,
                        unsigned long& out);
template <class T>
std::string parseNumber(const std::string& name, const std::string& text, int base, unsigned long max, T& out) {
  unsigned long v = 0;
  std::string err = parseNumber(name, text, base, max, v);
  if (err.empty()) out = static_cast<T>(v);
  return err;
}

// Prints the text on standard output and ends the program with status 0.
[[noreturn]] void printHelpAndExit(const std::string& text);
// "corelatch-sim: MESSAGE" on standard error and exit status 2.
[[noreturn]] void optionFail(const std::string& message);

template <class Settings>
const Option<Settings>* findOption(const OptionTable<Settings>& table, const std::string& name) {
  for (const Option<Settings>& row : table)
    if (name == row.name) return &row;
  return nullptr;
}

template <class Settings>
std::string helpText(const OptionTable<Settings>& table, const HelpFrame& frame) {
  std::vector<HelpEntry> entries;
  std::string shared;  // heads of the rows that share the next row's help
  for (const Option<Settings>& row : table) {
    std::string head = row.name;
    if (row.argument) head += std::string(" ") + row.argument;
    if (!*row.help) {
      shared += head + ", ";
      continue;
    }
    entries.push_back({row.section, shared + head, row.help});
    shared.clear();
  }
  return formatHelp(frame, entries);
}

// Walks the arguments through the table into the settings; the first wrong one
// ends the program with a one-line error (status 2). MODE is the switch that
// chose the mode ("" for the device): it is passed over, and the error for an
// unknown option names it. "-h" is taken for "--help".
template <class Settings>
void parseOptions(const OptionTable<Settings>& table, const std::string& mode, int argc, char** argv,
                  Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h") a = "--help";
    if (!mode.empty() && a == mode) continue;
    const Option<Settings>* row = findOption(table, a);
    if (!row) {
      const std::string see = mode.empty() ? "" : mode + " ";
      optionFail("unknown option " + (mode.empty() ? "" : "for " + mode + ": ") + a + " (see " + see + "--help)");
    }
    std::string value;
    if (row->argument) {
      if (i + 1 >= argc) optionFail(a + " needs a value");
      value = argv[++i];
    }
    const std::string err = row->apply(settings, a, value);
    if (!err.empty()) optionFail(err);
  }
}

// The values given to option NAME, read the way parseOptions reads them (an
// unknown option counts as a switch); for what must be known before the rest.
template <class Settings>
std::vector<std::string> optionValues(const OptionTable<Settings>& table, int argc, char** argv,
                                      const std::string& name) {
  std::vector<std::string> values;
  for (int i = 1; i < argc; ++i) {
    const Option<Settings>* row = findOption(table, argv[i]);
    if (!row || !row->argument || i + 1 >= argc) continue;
    ++i;
    if (name == row->name) values.push_back(argv[i]);
  }
  return values;
}

}  // namespace sim
