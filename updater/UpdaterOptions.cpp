// Command-line grammar: exact or unique-prefix option names, "=" arguments,
// "/" as an option prefix, refused arguments examined as options, help ending
// parsing at once, and option errors collected until the end.
#include "updater/UpdaterOptions.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "aDirectory.h"
#include "updater/UpdaterDisplay.h"

namespace {

// Upper bound for --jobs; apply accepts only values from 1 to this, so "--jobs 64" passes and
// "--jobs 65" is reported.
constexpr int kMaxJobs = 64;

// One id per meaning rather than per spelling: "-h", "-H" and "--help" all map to Help.
enum class Opt {
  B,
  L,
  D,
  G,
  I,
  U,
  Override,
  N,
  Y,
  C,
  Help,
  NFlag,
  X,
  Z,
  M,
  StoreDir,
  Build,
  Device,
  Transport,
  File,
  Router,
  Port,
  Baud,
  Echo,
  LogMessage,
  LogFile,
  Url,
  Https,
  Http,
  CaCert,
  Json,
  All,
  Jobs,
  Updates
};

// A spelling, the meaning it selects, and whether it consumes a word, taken either from after "="
// or from the next argv entry.
struct OptionEntry {
  const char* name;
  Opt id;
  bool takesArgument;
};

// Searched in order by findOption. Prefix lookup makes short forms work, so "-O" reaches
// "-OVERRIDE" and "--j" reaches "--jobs", while "--h" fits "--help", "--https" and "--http" and so
// matches nothing.
const OptionEntry kOptions[] = {
    {"-B", Opt::B, false},
    {"-L", Opt::L, false},
    {"-D", Opt::D, false},
    {"-G", Opt::G, false},
    {"-I", Opt::I, false},
    {"-U", Opt::U, false},
    {"-OVERRIDE", Opt::Override, false},
    {"-N", Opt::N, false},
    {"-Y", Opt::Y, false},
    {"-C", Opt::C, false},
    {"-h", Opt::Help, false},
    {"-H", Opt::Help, false},
    {"--help", Opt::Help, false},
    {"-n", Opt::NFlag, false},
    {"-X", Opt::X, true},
    {"-Z", Opt::Z, true},
    {"-m", Opt::M, true},
    {"-i", Opt::StoreDir, true},
    {"-b", Opt::Build, true},
    {"-d", Opt::Device, true},
    {"-t", Opt::Transport, true},
    {"-f", Opt::File, true},
    {"-r", Opt::Router, true},
    {"-s", Opt::Port, true},
    {"-o", Opt::Baud, true},
    {"-e", Opt::Echo, false},
    {"-l", Opt::LogMessage, true},
    {"-k", Opt::LogFile, true},
    {"-u", Opt::Url, true},
    {"--https", Opt::Https, false},
    {"--http", Opt::Http, false},
    {"--cacert", Opt::CaCert, true},
    {"--json", Opt::Json, false},
    {"--all", Opt::All, false},
    {"--jobs", Opt::Jobs, true},
    {"--updates", Opt::Updates, false},
};

// Counts only the run of '-' at the start: "--json" gives 2, "-" gives 1, "" gives 0.
size_t leadingHyphens(const std::string& text) {
  size_t n = 0;
  while (n < text.size() && text[n] == '-') ++n;
  return n;
}

// Exact name, or a proper prefix of exactly one name with the same number of
// leading hyphens and at least one character after them.
const OptionEntry* findOption(const std::string& text) {
  // The exact pass comes first so that a name which is also a prefix of a longer one, such as
  // "--http" of "--https", is never treated as ambiguous.
  for (const auto& entry : kOptions)
    if (text == entry.name) return &entry;
  const size_t hyphens = leadingHyphens(text);
  // Text with no hyphen, or with nothing but hyphens such as "-" or "--", is never matched by
  // prefix.
  if (hyphens == 0 || hyphens == text.size()) return nullptr;
  const OptionEntry* found = nullptr;
  for (const auto& entry : kOptions) {
    const std::string name = entry.name;
    // An equal hyphen count keeps "-j" from reaching "--jobs". The name must be strictly longer,
    // because equal-length names were settled by the exact pass.
    if (leadingHyphens(name) != hyphens || name.size() <= text.size()) continue;
    if (name.compare(0, text.size(), text) != 0) continue;
    // A second candidate ends the search: "--ht" fits both "--https" and "--http".
    if (found) return nullptr;  // ambiguous
    found = &entry;
  }
  return found;
}

// "/x" stands for "-x" when x is not a hyphen.
bool isSlashOption(const char* arg) { return arg[0] == '/' && arg[1] != '\0' && arg[1] != '-'; }

// A bare "-" also counts as option-like; it then finds no entry and is skipped.
bool looksLikeOption(const char* arg) { return arg[0] == '-' || isSlashOption(arg); }

const OptionEntry* findOption(const std::string& text);

// The word after an option that takes an argument. A word beginning with "-"
// is refused; one beginning with "/" is refused only when it names an option,
// so that absolute paths ("-s /dev/ttyUSB0", "-i /srv/fw") are arguments while
// "-d /U" still refuses -d and sees -U.
bool refusedAsArgument(const char* word) {
  // Trace "/dev/ttyUSB0": it becomes "-dev/ttyUSB0", which no name matches, so it is accepted as
  // an argument. "/U" becomes "-U", matches exactly and is refused. "/O" is refused because it is
  // a prefix of "-OVERRIDE".
  if (word[0] == '-') return true;
  if (!isSlashOption(word)) return false;
  std::string text = word;
  text[0] = '-';
  // Only the part before "=" is looked up, so "/X=5" is refused just as "/X" is.
  const size_t eq = text.find('=');
  return findOption(eq == std::string::npos ? text : text.substr(0, eq)) != nullptr;
}

// Empty text passes. readWhole checks for emptiness itself, while the baud case lets "" through to
// readNumber, which yields 0.
bool allOf(const std::string& text, int (*test)(int)) {
  for (unsigned char c : text)
    if (!test(c)) return false;
  return true;
}

// Assumes the character already passed isdigit or isxdigit; any other character falls through to
// the last formula.
uint64_t digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint64_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint64_t>(c - 'a' + 10);
  return static_cast<uint64_t>(c - 'A' + 10);
}

// Reads digits of the base from the start of text, saturating at 32 bits; the
// index of the first character not read goes to *end.
uint32_t readNumber(const std::string& text, int base, size_t* end) {
  uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (base == 16 ? !isxdigit(c) : !isdigit(c)) break;
    value = value * static_cast<uint64_t>(base) + digitValue(static_cast<char>(c));
    // Pinning the value at 2^32 keeps the next step below 2^32*16+15, so the 64-bit value never
    // wraps. "4294967296" returns FFFFFFFF.
    if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull + 1;  // stays saturated
  }
  if (end) *end = i;
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

// The whole text as one number of the base that fits 32 bits; false for an
// empty text, another character or a value past 32 bits.
bool readWhole(const std::string& text, int base, uint32_t* value) {
  if (text.empty() || !allOf(text, base == 16 ? isxdigit : isdigit)) return false;
  uint64_t number = 0;
  for (char c : text) {
    number = number * static_cast<uint64_t>(base) + digitValue(c);
    // Checked after every digit, so "4294967296" is refused at its final digit.
    if (number > 0xFFFFFFFFull) return false;
  }
  *value = static_cast<uint32_t>(number);
  return true;
}

bool startsWith(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

struct Parser {
  UpdaterDisplayInterface* display;
  UpdaterOptions& options;
  bool error = false;
  // Each -u, --https or --http adds one, even a repeat, so "--https --https" counts 2 and is
  // reported after the loop.
  int serverChoices = 0;

  // Strips one "0x" or "0X", then needs the rest to be nonzero hex that fits 32 bits. "0x" alone,
  // "0" or "12G" print invalidText and return 0, which is the failure signal deviceList relies on.
  uint32_t serialNumber(std::string word, const char* prefixTrace, const char* invalidText) {
    if (startsWith(word, "0x") || startsWith(word, "0X")) {
      word.erase(0, 2);
      debugLog(DEBUG_Updater, "%s", prefixTrace);
    }
    // A value past 32 bits would otherwise become FFFFFFFF: some other device.
    uint32_t value = 0;
    if (!readWhole(word, 16, &value) || value == 0) {
      value = 0;
      displayPrint(display, kDisplayError, invalidText, word.c_str());
      error = true;
    }
    return value;
  }

  // "S" or "S1,S2,...": each a serial number; a device named twice is taken once.
  void deviceList(const std::string& word) {
    // Each -d replaces the earlier list instead of adding to it.
    options.deviceSerials.clear();
    size_t at = 0;
    // Using <= lets the piece after the last comma be read, even an empty one. "1A,2b" yields "1A"
    // (at becomes 3), then "2b" (at becomes 6, past size 5). "A," yields "A" and then "", which
    // fails.
    while (at <= word.size()) {
      const size_t comma = word.find(',', at);
      const std::string item = word.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      at = comma == std::string::npos ? word.size() + 1 : comma + 1;
      const uint32_t serial = serialNumber(item, "Discarding '0x' serial number prefix\n",
                                           "Invalid serial number obtained from argument [%s]");
      // One bad item discards the whole list, leaving deviceSerial 0.
      if (serial == 0) {
        options.deviceSerials.clear();
        break;
      }
      // Keeps the order of first appearance: "5,7,5" gives {5, 7}.
      if (std::find(options.deviceSerials.begin(), options.deviceSerials.end(), serial) == options.deviceSerials.end())
        options.deviceSerials.push_back(serial);
    }
    options.deviceSerial = options.deviceSerials.empty() ? 0 : options.deviceSerials.front();
  }

  // Decimal, or hex after "0x". For "0x1Fz", readNumber reads "1F" with end 2, plus 2 gives 4,
  // which is less than 5. The message names "z", and 0x1F is stored in debugMask, but setDebugMask
  // is called only when the whole word was read.
  void debugMask(const std::string& optionText, const std::string& word) {
    options.debugMaskGiven = true;
    size_t end = 0;
    uint32_t value;
    if (startsWith(word, "0x") || startsWith(word, "0X")) {
      value = readNumber(word.substr(2), 16, &end);
      end += 2;
    } else {
      value = readNumber(word, 10, &end);
    }
    options.debugMask = value;
    if (end < word.size()) {
      displayPrint(display, kDisplayError, "Invalid format for \"%s\" parameter, unprocessed characters [%s]",
                   optionText.c_str(), word.c_str() + end);
      return;
    }
    setDebugMask(value);
  }

  void transport(const std::string& word) {
    options.transportGiven = true;
    // Matched by prefix, so "TCPIP" and "TCP" both select TCP/IP, and "USB2" selects USB.
    if (startsWith(word, "USB")) {
      options.transport = kTransportUSB;
    } else if (startsWith(word, "TCP")) {
      options.transport = kTransportTCPIP;
    } else if (startsWith(word, "RECOVER")) {
      options.transport = kTransportRecover;
    } else {
      displayPrint(display, kDisplayError,
                   "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER", word.c_str());
      options.transport = kTransportNone;
      error = true;
    }
  }

  // Answers true when parsing must stop (help).
  bool apply(const OptionEntry& entry, const std::string& optionText, const std::string& word) {
    switch (entry.id) {
      case Opt::B:
        options.commands |= kCmdListBuilds;
        break;
      case Opt::L:
        options.commands |= kCmdListLocal;
        break;
      case Opt::D:
        options.commands |= kCmdDiscover;
        break;
      case Opt::G:
        options.commands |= kCmdGetBuild;
        break;
      case Opt::I:
        options.commands |= kCmdInfo;
        break;
      case Opt::U:
        options.commands |= kCmdUpdate;
        break;
      case Opt::Override:
        options.overrideModel = true;
        break;
      case Opt::N:
        options.commands |= kCmdFingerprint;
        break;
      case Opt::Y:
        displayPrint(display, kDisplayError, "Unhandled command: [%s]", optionText.c_str());
        error = true;
        break;
      case Opt::C:
        options.commands |= kCmdCheck;
        break;
      case Opt::Help:
        options.commands |= kCmdHelp;
        options.helpRequested = true;
        // Returning true ends the loop in parseOptions, so arguments after help are never
        // examined.
        return true;
      case Opt::NFlag:
        options.nFlag = true;
        break;
      case Opt::X:
        debugMask(optionText, word);
        break;
      case Opt::Z:
        options.commands |= kCmdZ;
        break;
      case Opt::M:
        // Any word starting with "1" or "true" enables it; "0" or "yes" disable it.
        options.useUEIBytes = startsWith(word, "1") || startsWith(word, "true");
        break;
      case Opt::StoreDir:
        options.storeBase = word;
        break;
      case Opt::Build: {
        // A typo must not fetch some other build: only a decimal number that
        // fits 32 bits is taken (0 still means the latest build).
        uint32_t build = 0;
        if (!readWhole(word, 10, &build)) {
          displayPrint(display, kDisplayError, "Invalid build number obtained from argument [%s]", word.c_str());
          error = true;
          break;
        }
        // Stored in normalized form, so "007" becomes "7".
        options.buildText = std::to_string(build);
        break;
      }
      case Opt::Device:
        deviceList(word);
        break;
      case Opt::Transport:
        transport(word);
        break;
      case Opt::File:
        options.birdFile = word;
        break;
      case Opt::Router:
        options.routerSerial = serialNumber(word, "Discarding '0x' router serial number prefix\n",
                                            "Invalid router serial number obtained from argument [%s]");
        break;
      case Opt::Port:
        options.serialPort = word;
        break;
      case Opt::Baud: {
        // Any non-digit gives 0. A huge decimal saturates to FFFFFFFF in readNumber and is then
        // clamped to 0x7FFFFFFF so that it fits int32_t.
        const uint32_t baud = allOf(word, isdigit) ? readNumber(word, 10, nullptr) : 0;
        options.baudRate = baud > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(baud);
        break;
      }
      case Opt::Echo:
        options.echoBytes = true;
        break;
      case Opt::LogMessage:
        options.historyMessage = word;
        break;
      case Opt::LogFile:
        options.logFileName = word;
        break;
      case Opt::Url:
        options.serverUrl = word;
        ++serverChoices;
        break;
      case Opt::Https:
        options.serverUrl = "https://" UPDATE_HOST "/cgi/u";
        ++serverChoices;
        break;
      case Opt::Http:
        options.serverUrl = "http://" UPDATE_HOST "/cgi/u";
        ++serverChoices;
        break;
      case Opt::CaCert:
        options.caFile = word;
        break;
      case Opt::Json:
        options.json = true;
        break;
      case Opt::All:
        options.allDevices = true;
        break;
      case Opt::Jobs: {
        uint32_t jobs = 0;
        if (!readWhole(word, 10, &jobs) || jobs == 0 || jobs > kMaxJobs) {
          displayPrint(display, kDisplayError, "Invalid number of jobs [%s]: must be between 1 and %d", word.c_str(),
                       kMaxJobs);
          error = true;
          break;
        }
        options.jobs = static_cast<int32_t>(jobs);
        break;
      }
      case Opt::Updates:
        options.showUpdates = true;
        break;
    }
    return false;
  }
};

std::string lastPathComponent(const char* path) {
  if (!path) return std::string();
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

}  // namespace

int parseOptions(UpdaterDisplayInterface* display, int argc, const char* const* argv, UpdaterOptions& options) {
  // argv[0] is read only when argc is positive.
  options.programName = lastPathComponent(argc > 0 ? argv[0] : nullptr);
  char home[aFILE_MAXPATH];
  // homeDirectory keeps its earlier value if the lookup fails.
  if (aDirectory_GetHomeDirectory(home, sizeof home) == aErrNone) options.homeDirectory = home;

  Parser parser{display, options};
  bool helpSeen = false;
  // Index 0 is the program name; the loop also stops right after help.
  for (int i = 1; i < argc && !helpSeen; ++i) {
    const char* arg = argv[i];
    // A word that is neither option-like nor consumed as an argument is ignored.
    if (!looksLikeOption(arg)) continue;  // set aside, never used
    std::string text = arg;
    // "/U" is read as "-U" and "/d=5" as "-d=5".
    if (isSlashOption(arg)) text[0] = '-';

    std::string optionText = text;
    std::string word;
    bool hasInlineArgument = false;
    // Splits at the first "=", so "--cacert=a=b" passes "a=b" as the word.
    const size_t eq = text.find('=');
    if (eq != std::string::npos) {
      optionText = text.substr(0, eq);
      word = text.substr(eq + 1);
      hasInlineArgument = true;
    }
    const OptionEntry* entry = findOption(optionText);
    // Unknown or ambiguous names are skipped without setting error.
    if (!entry) continue;
    if (entry->takesArgument && !hasInlineArgument) {
      // A missing or option-like word refuses the option; the word itself is
      // then examined in its own right on the next turn.
      if (i + 1 >= argc || refusedAsArgument(argv[i + 1])) continue;
      // The word is consumed, so the loop does not examine it again as an option.
      word = argv[++i];
    } else if (!entry->takesArgument && hasInlineArgument) {
      // An argument given to an option that takes none, as in "-B=1", drops the whole option.
      continue;
    }
    helpSeen = parser.apply(*entry, optionText, word);
  }

  // Checked only when help did not end parsing.
  if (!helpSeen && parser.serverChoices >= 2) {
    displayPrint(display, kDisplayError,
                 "Multiple update server URLs specified. Choose one of: --https, --http, or -U "
                 "<host:port>.");
    parser.error = true;
  }

  debugLog(DEBUG_APP, "\nApplication parameters:[%s]\n", options.programName.c_str());
  // Traces every argv entry, including those that were skipped.
  for (int i = 0; i < argc; ++i) debugLog(DEBUG_APP, "\t[%s]\n", argv[i]);

  // Help returns 0 even after earlier errors: "-d zz -h" sets error from -d, then sees help and
  // returns 0.
  return helpSeen || !parser.error ? 0 : 1;
}
