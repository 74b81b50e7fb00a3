// The real Updater binary against a table of command lines: standard output,
// standard error and exit status, with the store kept in a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "updater/UpdaterOptions.h"

namespace {

using cltest::binPath;
using cltest::readFile;
using cltest::runProgram;
using cltest::sourcePath;

const std::string kNotice = "Copyright (c) 2026 Vexalind. Keeps CoreLatch device firmware current.\n";

// Reads an expected usage text from tests/data/cli in the source tree, so a change to the
// program's usage is made in that data file, not in this table.
std::string usage(const char* name) { return readFile(sourcePath(std::string("tests/data/cli/") + name)); }
// Every run's standard output must begin with this text; rows without an exact output text are
// still held to that prefix.
std::string versionOut() { return versionLine() + "\n"; }

// Standard-error text for the transport word FOO used by the table rows; markers in expand put a
// usage text after it.
const std::string kTransportError = "Invalid transport type:[FOO]\nMust be one of the following: USB, TCPIP, RECOVER\n";
// An update server nobody listens on, so commands that reach for the server fail at once.
const std::string kDeadServer = "http://127.0.0.1:9/cgi/u";

// One table row: the words passed to the program, the exit status it must return, and the checks
// on the two streams.
struct Case {
  // Also the test's suffix in listings, so each name must be unique and a valid test name:
  // letters, digits and underscores only.
  const char* name;
  std::vector<std::string> args;
  int status;
  // Exact texts where the whole output is known; otherwise fragments.
  const char* outExact = nullptr;  // special values below
  // Exact standard-error text or a marker for expand; null skips the exact comparison and leaves
  // only the fragment checks.
  const char* errExact = nullptr;
  // Each fragment must occur somewhere in standard output; used where timing or server replies
  // make the whole text unknown.
  std::vector<std::string> outHas = {};
  std::vector<std::string> errHas = {};
  // Each fragment must be absent from standard error, for example the port message when an
  // absolute path was taken as the port.
  std::vector<std::string> errLacks = {};
};

// Table rows print as their names in test listings.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Markers for outputs built from the version line, notice and usage files.
const char* const kOutVersion = "<version>";
// Only these two markers are named constants; the other markers are plain literals that expand
// compares by text.
const char* const kOutVersionNotice = "<version+notice>";

// Turns a row's marker into the full expected text. Exact markers are tried first, then the
// generic "<bad-KIND-TEXT+short>" pattern, then the jobs pattern. Text that matches no marker
// comes back unchanged, so plain messages in the table need no marker.
std::string expand(const char* text) {
  const std::string t = text;
  if (t == kOutVersion) return versionOut();
  if (t == kOutVersionNotice) return versionOut() + kNotice;
  if (t == "<short>") return usage("usage_short.txt");
  if (t == "<full>") return usage("usage_full.txt");
  if (t == "<full+ext>") return usage("usage_full_extended.txt");
  if (t == "<transport+full>") return kTransportError + usage("usage_full.txt");
  if (t == "<transport+short>") return kTransportError + usage("usage_short.txt");
  // The bracket holds the value after any 0x prefix is dropped, so the row passing 0x0 expects [0]
  // too; the generic pattern below would build the same text.
  if (t == "<bad-serial-0+short>")
    return "Invalid serial number obtained from argument [0]\n" + usage("usage_short.txt");
  if (t == "<bad-serial-XYZ+short>")
    return "Invalid serial number obtained from argument [XYZ]\n" + usage("usage_short.txt");
  // Generic markers echo the text between the kind and "+short>" in brackets. For example,
  // "<bad-build-12x+short>" becomes "Invalid build number obtained from argument [12x]" plus a
  // newline, followed by the short usage.
  const std::string badBuild = "<bad-build-", badSerial = "<bad-serial-", badRouter = "<bad-router-";
  const std::string tail = "+short>";
  // The length test keeps the compare in range. A marker that ends in "+short>" but starts with no
  // listed kind, such as the jobs or bad-router ones, falls through to the checks below.
  if (t.size() > tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0) {
    // Example: "<bad-build--5+short>" is 20 characters. The kind takes 11 and the tail 7, so
    // substr(11, 2) gives "-5". "<bad-serial-+short>" leaves 19-12-7 = 0 characters, giving "[]"
    // for the empty list item.
    for (const auto& [marker, message] :
         {std::pair{badBuild, "Invalid build number obtained from argument ["},
          std::pair{badSerial, "Invalid serial number obtained from argument ["},
          std::pair{badRouter, "Invalid router serial number obtained from argument ["}})
      if (t.rfind(marker, 0) == 0)
        return message + t.substr(marker.size(), t.size() - marker.size() - tail.size()) + "]\n" +
               usage("usage_short.txt");
  }
  // "<bad-jobs-" is 10 characters. A size above 16 leaves room for it and the 7-character tail, so
  // the substring length cannot go negative. Example: "<bad-jobs-65+short>" has size 19, and
  // substr(10, 2) gives "65".
  if (t.rfind("<bad-jobs-", 0) == 0 && t.size() > 16)
    return "Invalid number of jobs [" + t.substr(10, t.size() - 10 - tail.size()) + "]: must be between 1 and 64\n" +
           usage("usage_short.txt");
  // No dash after "router", so the generic loop above cannot match this marker; the echoed
  // argument G1 is fixed here.
  if (t == "<bad-router+short>")
    return "Invalid router serial number obtained from argument [G1]\n" + usage("usage_short.txt");
  if (t == "<multi-url+short>")
    return "Multiple update server URLs specified. Choose one of: --https, --http, or -U "
           "<host:port>.\n" +
           usage("usage_short.txt");
  if (t == "<unhandled+short>") return "Unhandled command: [-Y]\n" + usage("usage_short.txt");
  if (t == "<no-serial-B>")
    return "Error must supply a serial number for the List Builds command\n" + usage("usage_short.txt");
  if (t == "<no-serial-L>")
    return "Error must supply a serial number for the List Local Builds command\n" + usage("usage_short.txt");
  // Not a marker: the row's literal expected text.
  return t;
}

// One run of the binary per row. A row that ends in "-Z x" uses a command that prints only the
// version and exits 0, so it shows that the earlier words parsed without error. Rows whose command
// reaches the update server name kDeadServer, so they fail quickly and without network traffic.
const Case kCases[] = {
    {"NoArguments", {}, 0, kOutVersionNotice, "<short>"},
    {"SerialAloneIsNoCommand", {"-d", "12345678"}, 0, kOutVersionNotice, "<short>"},
    {"WordsThatAreNotOptionsAreSetAside", {"hello", "world"}, 0, kOutVersionNotice, "<short>"},
    {"HelpAfterMaskShowsExtended", {"-X", "1", "-h"}, 0, kOutVersionNotice, "<full+ext>"},
    {"HelpBeforeMaskHidesExtended", {"-h", "-X", "1"}, 0, kOutVersionNotice, "<full>"},
    {"UpperHelp", {"-H"}, 0, kOutVersionNotice, "<full>"},
    {"LongHelp", {"--help"}, 0, kOutVersionNotice, "<full>"},
    {"LongHelpPrefix", {"--he"}, 0, kOutVersionNotice, "<full>"},
    {"SlashHelp", {"/h"}, 0, kOutVersionNotice, "<full>"},
    {"HelpEndsParsingAndForgetsErrors", {"-t", "FOO", "-h"}, 0, kOutVersionNotice, "<transport+full>"},
    {"HelpIgnoresEverythingAfterIt", {"-h", "-t", "FOO", "-Y"}, 0, kOutVersionNotice, "<full>"},
    {"BadTransport", {"-t", "FOO", "-D"}, 1, kOutVersionNotice, "<transport+short>"},
    {"ZeroSerial", {"-d", "0", "-D"}, 1, kOutVersionNotice, "<bad-serial-0+short>"},
    {"ZeroSerialAfterPrefix", {"-d", "0x0", "-D"}, 1, kOutVersionNotice, "<bad-serial-0+short>"},
    {"NonHexSerial", {"-d", "XYZ", "-D"}, 1, kOutVersionNotice, "<bad-serial-XYZ+short>"},
    {"NonHexRouter", {"-r", "G1", "-D"}, 1, kOutVersionNotice, "<bad-router+short>"},
    {"BadSerialInAList", {"-d", "12345678,XYZ", "-U"}, 1, kOutVersionNotice, "<bad-serial-XYZ+short>"},
    {"EmptyItemInAList", {"-d", "12345678,,9ABCDEF0", "-U"}, 1, kOutVersionNotice, "<bad-serial-+short>"},
    {"NoJobs", {"--jobs", "0", "-U"}, 1, kOutVersionNotice, "<bad-jobs-0+short>"},
    {"TooManyJobs", {"--jobs", "65", "-U"}, 1, kOutVersionNotice, "<bad-jobs-65+short>"},
    {"JobsNotANumber", {"--jobs", "4x", "-U"}, 1, kOutVersionNotice, "<bad-jobs-4x+short>"},
    {"AListIsForUpdatesOnly",
     {"-d", "12345678,9ABCDEF0", "-B"},
     1,
     kOutVersion,
     "Several devices (-d S1,S2,... or --all) are taken only by -U and -G -U\n"},
    {"AListOrAll",
     {"--all", "-d", "12345678,9ABCDEF0", "-U"},
     1,
     kOutVersion,
     "Name the devices with -d or take them all with --all, not both\n"},
    {"TwoServerChoices", {"-u", "a:1", "--https", "-D"}, 1, kOutVersionNotice, "<multi-url+short>"},
    {"HttpAndUrl", {"--http", "-u", "a:1", "-D"}, 1, kOutVersionNotice, "<multi-url+short>"},
    {"UnhandledY", {"-Y", "-D"}, 1, kOutVersionNotice, "<unhandled+short>"},
    {"ListBuildsNeedsSerial", {"-B"}, 1, kOutVersion, "<no-serial-B>"},
    {"ListLocalNeedsSerial", {"-L"}, 1, kOutVersion, "<no-serial-L>"},
    {"GetNeedsSerial",
     {"-G"},
     1,
     kOutVersion,
     "-G must specify a specific device via -d\n--help for usage information\n"},
    {"RefusedSerialLeavesCommand",
     {"-d", "-G"},
     1,
     kOutVersion,
     "-G must specify a specific device via -d\n--help for usage information\n"},
    {"UpdateNeedsSerial", {"-U"}, 1, kOutVersion, "Must specify the specific device to be updated\n"},
    {"RefusedSerialBeforeUpdate", {"-d", "-U"}, 1, kOutVersion, "Must specify the specific device to be updated\n"},
    {"FingerprintNeedsPort", {"-N"}, 1, kOutVersion, "Must specify the serial port used for connecting\n"},
    // A "/" word that names an option is refused as an argument and examined as that option.
    {"SlashOptionRefusedAsArgument",
     {"-s", "/N", "-Z", "x"},
     1,
     kOutVersion,
     "Must specify the serial port used for connecting\n"},
    {"SlashOptionAfterSerialIsOption",
     {"-d", "/U"},
     1,
     kOutVersion,
     "Must specify the specific device to be updated\n"},
    {"ZWithoutWordIsRefused", {"-Z"}, 0, kOutVersionNotice, "<short>"},
    {"ZWithWordRunsNothing", {"-Z", "x"}, 0, kOutVersion, ""},
    {"UnknownLongWordIsNotShortOption", {"-help", "-Z", "x"}, 0, kOutVersion, ""},
    {"OptionWithUnwantedArgumentIsRefused", {"-Z", "x", "-G=1"}, 0, kOutVersion, ""},
    {"AmbiguousPrefixSkipped", {"--htt", "-u", "a:1", "-Z", "x"}, 0, kOutVersion, ""},
    {"PrefixOfOverride", {"-OV", "-Z", "x"}, 0, kOutVersion, ""},

    // Commands that reach the update server use one that is not listening.
    // A build, serial or router number that is not exactly a number of 32 bits
    // is refused: a typo must not fetch or install some other firmware.
    {"BuildTextFromNonDigits",
     {"-b", "abc", "-G", "-d", "1", "-u", kDeadServer},
     1,
     kOutVersionNotice,
     "<bad-build-abc+short>"},
    {"BuildTextTrailingLetter",
     {"-b", "12x", "-G", "-d", "1", "-u", kDeadServer},
     1,
     kOutVersionNotice,
     "<bad-build-12x+short>"},
    {"BuildTextPast32Bits",
     {"-b", "4294967296", "-G", "-d", "1", "-u", kDeadServer},
     1,
     kOutVersionNotice,
     "<bad-build-4294967296+short>"},
    {"BuildTextNegative", {"-b=-5", "-G", "-d", "1", "-u", kDeadServer}, 1, kOutVersionNotice, "<bad-build--5+short>"},
    {"SerialPast32Bits",
     {"-G", "-d", "1FFFFFFFFF", "-u", kDeadServer},
     1,
     kOutVersionNotice,
     "<bad-serial-1FFFFFFFFF+short>"},
    {"RouterPast32Bits", {"-D", "-r", "100000000"}, 1, kOutVersionNotice, "<bad-router-100000000+short>"},
    {"BuildZeroIsLatest",
     {"-b", "0", "-G", "-d", "1", "-u", kDeadServer},
     1,
     nullptr,
     nullptr,
     {"Retrieving firmware build 0\n"}},
    {"LargestBuild",
     {"-b", "4294967295", "-G", "-d", "1", "-u", kDeadServer},
     1,
     nullptr,
     nullptr,
     {"Retrieving firmware build 4294967295\n"}},
    {"LongestSerialWithZeros",
     {"-G", "-d", "00000000FFFFFFFF", "-u", kDeadServer},
     1,
     nullptr,
     nullptr,
     {"serial number FFFFFFFF\n"}},
    // The status is the worst of the commands run: a failed download stays a failure.
    {"FailedGetThenInfoFails",
     {"-G", "-d", "1", "-I", "-u", kDeadServer},
     1,
     nullptr,
     nullptr,
     {"No stored information for device [00000001]\n"},
     {"Server request failed for "}},
    {"FailedGetThenListLocalFails",
     {"-G", "-d", "1", "-L", "-u", kDeadServer},
     1,
     nullptr,
     nullptr,
     {"No builds found for device [00000001]\n"}},
    {"BuildTextLeadingZeros",
     {"-b", "007", "-G", "-d", "1", "-u", kDeadServer},
     1,
     nullptr,
     nullptr,
     {"Retrieving firmware build 7\n"}},
    {"LatestBuildWhenNoneGiven",
     {"-G", "-d", "1", "-u", kDeadServer},
     1,
     nullptr,
     nullptr,
     {"No build specified\nUsing Latest build\n"}},
    {"SlashOptions", {"/G", "/d", "40F5849A", "-u", kDeadServer}, 1, nullptr, nullptr, {"serial number 40F5849A\n"}},
    {"EqualsArgument", {"-G", "-d=40F5849A", "-u=" + kDeadServer}, 1, nullptr, nullptr, {"serial number 40F5849A\n"}},
    {"HexPrefixDroppedWithTrace",
     {"-X", "1", "-G", "-d", "0x1A2B", "-u", kDeadServer},
     1,
     nullptr,
     nullptr,
     {"serial number 00001A2B\n"},
     {"Discarding '0x' serial number prefix\n"}},
    {"RouterPrefixTrace",
     {"-X", "1", "-G", "-d", "5", "-r", "0X77", "-u", kDeadServer},
     1,
     nullptr,
     nullptr,
     {},
     {"Discarding '0x' router serial number prefix\n"}},
    {"BadMaskIsNotApplied",
     {"-X", "1z", "-G", "-d", "0x5", "-u", kDeadServer},
     1,
     nullptr,
     nullptr,
     {"serial number 00000005\n"},
     {"Invalid format for \"-X\" parameter, unprocessed characters [z]\n"},
     {"Discarding"}},
    {"MasksAccumulate",
     {"-X", "0x10000", "-X=1", "-G", "-d", "0x5", "-u", kDeadServer},
     1,
     nullptr,
     nullptr,
     {},
     {"Application parameters:[Updater]\n", "Discarding '0x' serial number prefix\n"}},
    // A failed fingerprint goes on to fetch the default recovery image: the
    // server is a dead port on loopback.
    {"FingerprintWithPortTriesAndFails",
     {"-s=/nonexistent/port", "-N", "-u", kDeadServer},
     1,
     nullptr,
     nullptr,
     {},
     {"Got no response from chip\n"}},
    // Absolute paths are arguments, not options.
    {"AbsolutePathIsAnArgument",
     {"-s", "/nonexistent/port", "-N", "-u", kDeadServer},
     1,
     nullptr,
     nullptr,
     {},
     {"Got no response from chip\n"},
     {"Must specify the serial port"}},
    {"DiscoveryWinsOverUpdate",
     {"-D", "-U"},
     0,
     nullptr,
     nullptr,
     {"Searching for CoreLatch devices\n"},
     {},
     {"Must specify the specific device"}},
    {"NetworkDiscoveryNamesRouter",
     {"-D", "-r", "abcd", "-t", "TCP"},
     0,
     nullptr,
     nullptr,
     {"Searching for CoreLatch Network devices connected to 0000ABCD\n"}},
    {"DownloadFailureStillRunsUpdate",
     {"-G", "-U", "-d", "1", "-u", kDeadServer},
     1,
     nullptr,
     nullptr,
     {"Retrieving firmware for device with serial number 00000001\n"}},
};

// Holds no state of its own; the instantiation below makes one test per row of kCases.
class CommandLine : public ::testing::TestWithParam<Case> {};

// Each row gets a fresh temporary folder, used both as the store base (through -i) and as HOME.
// The row's arguments are then run through the real binary, and its output, error text and status
// are compared.
TEST_P(CommandLine, PrintsAndExitsAsSpecified) {
  const Case& c = GetParam();
  cltest::TempDir home;
  // Placed first, so the row's own words follow it exactly as listed in the table.
  std::vector<std::string> args = {"-i=" + home.path()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  cltest::RunOptions options;
  // Points HOME at the same folder, so a run that ignored -i still could not write into the real
  // home.
  options.setEnv["HOME"] = home.path();
  const auto result = runProgram(binPath("Updater"), args, options);
  // ASSERT ends this row at once: the partial output of a run that hung is not compared.
  ASSERT_FALSE(result.timedOut);
  // Both streams are printed on a status mismatch, since they usually say why.
  EXPECT_EQ(result.status, c.status) << result.out << result.err;
  if (c.outExact) {
    EXPECT_EQ(result.out, expand(c.outExact));
  } else {
    // rfind(prefix, 0) == 0 is a starts-with test: without an exact text, output must at least
    // open with the version line.
    EXPECT_EQ(result.out.rfind(versionOut(), 0), 0u) << result.out;
  }
  if (c.errExact) {
    EXPECT_EQ(result.err, expand(c.errExact));
  }
  // Each failure prints the missing fragment and the whole stream it was looked for in.
  for (const auto& s : c.outHas) {
    EXPECT_NE(result.out.find(s), std::string::npos) << s << "\n" << result.out;
  }
  for (const auto& s : c.errHas) {
    EXPECT_NE(result.err.find(s), std::string::npos) << s << "\n" << result.err;
  }
  // find returning npos means the fragment is absent, which is what these rows require.
  for (const auto& s : c.errLacks) {
    EXPECT_EQ(result.err.find(s), std::string::npos) << s << "\n" << result.err;
  }
}

// The lambda names each instance after its row, for example
// Table/CommandLine.PrintsAndExitsAsSpecified/NoArguments.
INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// HOME points into the test's folder, so a run that ignored -i could not reach the real one.
cltest::RunOptions isolated(const cltest::TempDir& dir) {
  // The "home" subfolder is not created here; callers pass -i, so the program takes its store base
  // from the option rather than from HOME.
  cltest::RunOptions options;
  options.setEnv["HOME"] = dir / "home";
  return options;
}

// The store directory: created with its parents under the chosen base.
TEST(StoreDirectory, CreatedUnderHomeWithParents) {
  // With no -i option and the HOMEDRIVE/HOMEPATH pair unset, HOME alone decides the base. "-Z x"
  // runs no command, yet the hidden store folder and its parent must still exist afterwards.
  cltest::TempDir home;
  cltest::RunOptions options;
  options.setEnv["HOME"] = home.path();
  // Removed so that an inherited pair cannot outrank HOME, as the next test shows it would.
  options.unsetEnv = {"HOMEDRIVE", "HOMEPATH"};
  const auto result = runProgram(binPath("Updater"), {"-Z", "x"}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(cltest::isDirectory(home / ".vexalind/updater"));
}

// HOMEDRIVE followed by HOMEPATH forms the base, here the drive folder plus "/profile". That
// folder is made beforehand because a missing home is an error, not something the program creates.
TEST(StoreDirectory, HomeDriveAndPathWinOverHome) {
  cltest::TempDir home, drive;
  cltest::RunOptions options;
  options.setEnv["HOME"] = home.path();
  options.setEnv["HOMEDRIVE"] = drive.path();
  options.setEnv["HOMEPATH"] = "/profile";
  std::filesystem::create_directories(drive / "profile");
  const auto result = runProgram(binPath("Updater"), {"-Z", "x"}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(cltest::isDirectory(drive / "profile/.vexalind/updater"));
  // HOME must not be touched at all once the pair decides.
  EXPECT_FALSE(cltest::pathExists(home / ".vexalind"));
}

// A home that does not exist is an error naming it, not a folder to make; the
// store folders below an existing home are still made.
TEST(StoreDirectory, MissingHomeIsAnError) {
  // "-I" needs the store, so a HOME that names a missing folder fails with status 1. The exact
  // error names the path, and the folder must still not exist afterwards.
  cltest::TempDir dir;
  cltest::RunOptions options;
  options.setEnv["HOME"] = dir / "gone";
  options.unsetEnv = {"HOMEDRIVE", "HOMEPATH"};
  const auto result = runProgram(binPath("Updater"), {"-I"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Home directory " + (dir / "gone") + " does not exist\n");
  EXPECT_FALSE(cltest::pathExists(dir / "gone"));
}

// With -i, the store is "updater" directly under the given base, without the hidden folder used
// under HOME. Missing parents a and b are created.
TEST(StoreDirectory, BaseDirectoryOptionNestsUpdater) {
  cltest::TempDir base;
  const auto result = runProgram(binPath("Updater"), {"-i", base / "a/b", "-I"}, isolated(base));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(cltest::isDirectory(base / "a/b/updater"));
}

// A base that is a regular file yields two error lines: the failed lookup and the failed create
// with the system's reason. The file's unchanged content shows nothing wrote over it.
TEST(StoreDirectory, BaseThatIsAFileFails) {
  cltest::TempDir base;
  cltest::writeFile(base / "plain", "not a folder");
  const auto result = runProgram(binPath("Updater"), {"-i", base / "plain", "-Z", "x"}, isolated(base));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Could not find updater directory at " + base / "plain/updater" + "\nCannot create directory " +
                            base / "plain/updater" + ": Not a directory\n");
  EXPECT_EQ(cltest::readFile(base / "plain"), "not a folder");
}

// The path is far longer than the display's 2047-character cut. Only the first 2000 characters are
// compared, which lie wholly before the cut, and a failure prints just 80 so the log stays short.
TEST(StoreDirectory, BaseTooLongToJoinIsNamedInFull) {
  cltest::TempDir base;
  const std::string longBase = base / std::string(2100, 'x');
  const auto result = runProgram(binPath("Updater"), {"-i", longBase, "-Z", "x"}, isolated(base));
  EXPECT_EQ(result.status, 1);
  // The display cuts the line at 2047 characters; what it shows is the path asked for.
  const std::string prefix = "Could not find updater directory at " + longBase;
  EXPECT_EQ(result.err.rfind(prefix.substr(0, 2000), 0), 0u) << result.err.substr(0, 80);
}

// A regular file sits where the store folder belongs under the base; only the start of the error
// is required.
TEST(StoreDirectory, StoreNameTakenByAFileFails) {
  cltest::TempDir base;
  cltest::writeFile(base / "updater", "");
  const auto result = runProgram(binPath("Updater"), {"-i", base.path(), "-Z", "x"}, isolated(base));
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Could not find updater directory at"), std::string::npos);
}

}  // namespace

namespace {

// Files the program reads must be regular files: a FIFO with no writer, a
// device or a directory gets a one-line error at once instead of a hang.
TEST(ReadInputs, WhatIsNotARegularFileIsRefusedAtOnce) {
  // The FIFO is made with mode 0600 and no writer; opening it for reading would block until one
  // appears. The error must be refused at once instead.
  cltest::TempDir dir;
  const std::string fifo = dir / "f.bird";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct InputCase {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      // The load's line and the reason's.
      {"check a FIFO",
       {"-C", "-f", fifo},
       "Could not load BIRD file " + fifo + ": Failed to load bird data\nReason: not a regular file\n"},
      {"check a device",
       {"-C", "-f", "/dev/zero"},
       "Could not load BIRD file /dev/zero: Failed to load bird data\nReason: not a regular file\n"},
      {"CA file a FIFO",
       {"-B", "-d", "1", "--cacert", fifo, "-u", kDeadServer},
       "CA certificate file " + fifo + " is not a readable regular file\n"},
      {"CA file a folder",
       {"-B", "-d", "1", "--cacert", dir.path(), "-u", kDeadServer},
       "CA certificate file " + dir.path() + " is not a readable regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's store goes under the test's own folder, before the case's words.
    std::vector<std::string> args = {"-i", dir / "home"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    cltest::RunOptions options = isolated(dir);
    // Bounds a run that does block on the FIFO, so the case reports timedOut rather than stalling
    // the whole suite.
    options.timeoutSeconds = 20;
    const auto result = runProgram(binPath("Updater"), args, options);
    // Stops at the first case that hung; the rest would likely hang as well.
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 1);
    // For the CA cases the exact text also shows the file was refused before any request to the
    // dead server, since no server failure follows it.
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
