// -C and -I through the real Updater binary, with the store in a temporary
// folder (-i) and the BIRD files made by the writer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "JsonDocuments.h"

#include "TestSupport.h"
#include "firmware/BirdFile.h"
#include "firmware/BirdWriter.h"
#include "store/UpdaterStore.h"

namespace {

using cltest::binPath;
using cltest::runProgram;
using cltest::TempDir;

// Substring match, so checks find lines inside longer output instead of comparing all of it.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Five blocks, one for each add call: descriptor for serial 40F5849A, loader, firmware,
// serial-number record and start address; the expected lengths 304 and 5004 are 4 more than the
// 300- and 5000-byte images.
BirdWriter goodWriter(const std::string& version = "2.12.4") {
  BirdWriter writer;
  writer.addDescriptor("CoreLatch hub", version, "40F5849A", "CLHUB")
      .addLoader(0x20000000, BirdWriter::sampleImage(300, 1))
      .addFirmware(0x1000, BirdWriter::sampleImage(5000, 2), 1)
      .addSerialRecord(0x1100, 0x1200)
      .addStartAddress(0x20000001);
  return writer;
}

cltest::RunResult updater(const TempDir& dir, std::vector<std::string> args) {
  // -i points the binary at the temporary folder; the store then lives in its "updater" subfolder,
  // as the info tests expect.
  args.insert(args.begin(), {"-i", dir.path()});
  return runProgram(binPath("Updater"), args);
}

TEST(CheckCommand, GoodFileWithLoaderTraces) {
  TempDir dir;
  const std::string path = dir / "good.bird";
  ASSERT_TRUE(goodWriter().writeFile(path));
  // -X 8 turns on the BIRDFILE traces on standard error, while the report goes to standard output.
  const auto r = updater(dir, {"-X", "8", "-C", "-f", path});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& line :
       {"BIRD file: " + path + "\n", std::string("Header: 62 69 72 64 01 01 (\"bird\", bytes 01 01) valid\n"),
        std::string("Blocks: 5 parsed, 5 reported\n"),
        std::string("  1    0 loader          0     304        0x20000000\n"),
        std::string("  2    1 firmware        1     5004       0x00001000\n"),
        std::string("  Version  [2.12.4          ]\n"), std::string("  Model    [CLHUB           ]\n"),
        std::string("Serial-number record: serial number at 0x00001100, descriptor at 0x00001200\n"),
        std::string("Checksum: "), std::string("Result: OK\n")})
    EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
  // Trace offsets are printed in decimal: 0x1100 is 4352 and 0x1200 is 4608.
  for (const std::string& trace :
       {"BIRDFILE: Loading File [" + path + "]\n", std::string("BIRDFILE:\t\t File reports 5 blocks\n"),
        std::string("BIRDFILE:\t\t 01   01   5004\n"), std::string("BIRDFILE:\t\t File checksum "),
        std::string("BIRDFILE: Offsets: Serial number: 4352, Descriptor: 4608\n")})
    EXPECT_TRUE(has(r.err, trace)) << trace << "\n" << r.err;
}

TEST(CheckCommand, TracesOnlyUnderTheirMask) {
  TempDir dir;
  ASSERT_TRUE(goodWriter().writeFile(dir / "good.bird"));
  // The same check without -X must print no trace lines.
  const auto r = updater(dir, {"-C", "-f", dir / "good.bird"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(has(r.err, "BIRDFILE")) << r.err;
}

TEST(CheckCommand, DamagedFilesFailWithTheirReason) {
  struct Case {
    const char* name;
    ByteVector bytes;
    bool missing;
    std::string out;    // on standard output
    std::string trace;  // on standard error under -X 8
  };
  const ByteVector good = goodWriter().file();
  // The first 100 bytes of a good file, which loading rejects outright.
  ByteVector truncated(good.begin(), good.begin() + 100);
  ByteVector badMagic = good;
  badMagic[0] = 'x';
  ByteVector zeroHeader = good;
  // Byte 5 is the last of the six header bytes.
  zeroHeader[5] = 0;
  // Rows with an empty out cannot be loaded at all and get the generic load error, and the others
  // load and fail their check. In the last row the descriptor has 40 bytes where 64 are needed and
  // the serial record has 3 where 8 are, so neither is reported. The type-1 block has only 2 bytes
  // where 4 are needed, so it shows length 2 and no address.
  const Case cases[] = {
      {"truncated", truncated, false, "", "decompressing bird file.\n"},
      {"missing", {}, true, "", "BIRDFILE: BIRD file not found ["},
      {"count mismatch", goodWriter().setReportedCount(6).file(), false,
       "Result: FAILED (block count mismatch (5 parsed, 6 reported))\n",
       "BIRDFILE: Block parsing mismatch in number of blocks. (5 != 6)\n"},
      {"no checksum", goodWriter().omitChecksum().file(), false,
       "Result: FAILED (data size mismatch (-4 bytes remaining))\nChecksum: missing\n", "(-4 bytes remaining)"},
      {"no blocks", BirdWriter().file(), false, "Result: FAILED (no blocks)\n", "File reports 0 blocks"},
      {"magic", badMagic, false, "Result: FAILED (not a BIRD header)\n", "File reports 5 blocks"},
      {"header byte zero", zeroHeader, false, "not a BIRD header", "File reports 5 blocks"},
      {"six bytes", {'b', 'i', 'r', 'd', 1, 1}, false, "", "decompressing bird file.\n"},
      {"blocks too short for their fields",
       BirdWriter()
           .addBlock(4, 0, ByteVector(40, ' '))
           .addBlock(2, 0, {0, 0, 0x10})
           .addBlock(1, 0, {1, 2})
           .addFirmware(0x1000, ByteVector(16, 0))
           .file(),
       false,
       "Result: FAILED (block 0 (descriptor) shorter than 64 bytes; block 1 (serial record) "
       "shorter than 8 bytes; block 2 (firmware) shorter than 4 bytes)\n"
       "  2    1 firmware        0     2          -\n"
       "Descriptor: none\nSerial-number record: none\n",
       "File reports 4 blocks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "f.bird";
    // The missing row writes no file at all.
    if (!c.missing) cltest::writeFile(path, std::string(c.bytes.begin(), c.bytes.end()));
    const auto r = updater(dir, {"-X", "8", "-C", "-f", path});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.err, c.trace)) << r.err;
    if (c.out.empty()) {
      EXPECT_TRUE(has(r.err, "Could not load BIRD file " + path + ": Failed to load bird data\n")) << r.err;
    } else {
      // "no checksum" carries two lines in any order; check each.
      size_t start = 0;
      // Each pass checks one line without its '\n': "a\nb\n" checks "a", then "b", then start
      // equals the size; a last line without '\n' is taken whole through npos.
      while (start < c.out.size()) {
        const size_t end = c.out.find('\n', start);
        const std::string line = c.out.substr(start, end - start);
        EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
        start = end == std::string::npos ? c.out.size() : end + 1;
      }
    }
  }
}

TEST(CheckCommand, WithoutFileIsAnError) {
  TempDir dir;
  const auto r = updater(dir, {"-C"});
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 tests that standard error starts with the error and the usage heading.
  EXPECT_EQ(r.err.rfind("Error must supply a BIRD file (-f) for the Check command\n\nApplication Usage:\n", 0), 0u)
      << r.err;
}

TEST(CheckCommand, RunsAfterListLocalAndBeforeInfo) {
  TempDir dir;
  ASSERT_TRUE(goodWriter().writeFile(dir / "good.bird"));
  // With -I and -C together the check's verdict appears but no store listing; with -L and -C the
  // verdict does not appear.
  const auto both = updater(dir, {"-I", "-C", "-f", dir / "good.bird"});
  EXPECT_EQ(both.status, 0);
  EXPECT_TRUE(has(both.out, "Result: OK"));
  EXPECT_FALSE(has(both.out, "Store directory:")) << both.out;

  const auto local = updater(dir, {"-C", "-L", "-d", "40F5849A", "-f", dir / "good.bird"});
  EXPECT_FALSE(has(local.out, "Result:")) << local.out;
}

// ---------------------------------------------------------------------------
// -I

// Records a download the way the download command does: the file through
// writeItem, then the two history keys.
void recordDownload(const std::string& storeDir, uint32_t serial, uint32_t build, const std::string& version,
                    const std::string& date) {
  UpdaterStore store(storeDir);
  StoreItem device = store.getDevice(serial);
  const ByteVector file = goodWriter(version).file();
  // The stored file is named after the build number.
  const std::string name = std::to_string(build) + ".bird";
  ASSERT_EQ(store.writeItem(device, name, file.data(), file.size()), aErrNone);
  // A later call for the same serial overwrites these keys, so the last recorded download becomes
  // the latest.
  device.attributes.set("LATEST_DOWNLOAD", name);
  device.attributes.set("LAST_DOWNLOAD_DATE", date);
  ASSERT_EQ(device.attributes.save(), aErrNone);
}

TEST(InfoCommand, ShowsTheHistoryOfOneDevice) {
  TempDir dir;
  const std::string storeDir = dir / "updater";
  recordDownload(storeDir, 0x40F5849A, 99528558, "2.12.4", "Tue May 26 14:03:07 2026");
  recordDownload(storeDir, 0x40F5849A, 100, "2.10.4", "Wed May 27 09:00:00 2026");
  // A file not ending in .bird is left out of the listing, while the damaged .bird is listed as
  // one that cannot be loaded.
  cltest::writeFile(storeDir + "/40F5849A/notes.txt", "not firmware");
  cltest::writeFile(storeDir + "/40F5849A/broken.bird", "bird\x01\x01zz");

  const auto r = updater(dir, {"-I", "-d", "40F5849A"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Files are sorted as text, so "100.bird" comes before "99528558.bird" though 100 is the smaller
  // build; unset transfer keys print "(none)".
  const std::string expected = "Store directory: " + storeDir + "\n" + "Device 40F5849A: " + storeDir +
                               "/40F5849A\n"
                               "  LATEST_DOWNLOAD      100.bird\n"
                               "  LAST_DOWNLOAD_DATE   Wed May 27 09:00:00 2026\n"
                               "  LATEST_TRANSFER      (none)\n"
                               "  LAST_TRANSFER_DATE   (none)\n"
                               "  BIRD files:\n"
                               "    100.bird             version 2.10.4\n"
                               "    99528558.bird        version 2.12.4\n"
                               "    broken.bird          version (cannot be loaded)\n";
  EXPECT_TRUE(has(r.out, expected)) << r.out;
  EXPECT_FALSE(has(r.out, "notes.txt"));
}

TEST(InfoCommand, ListsEveryDevice) {
  TempDir dir;
  const std::string storeDir = dir / "updater";
  recordDownload(storeDir, 0xDEADDEAD, 7, "1.0.0", "Mon May 25 10:00:00 2026");
  recordDownload(storeDir, 0x40F5849A, 99528558, "2.12.4", "Tue May 26 14:03:07 2026");
  {
    UpdaterStore store(storeDir);
    StoreItem device = store.getDevice(0x40F5849A);
    // Only 40F5849A gets transfer history, so DEADDEAD's transfer columns print "(none)";
    // 40F5849A's row comes first.
    device.attributes.set("LATEST_TRANSFER", "99528558.bird");
    device.attributes.set("LAST_TRANSFER_DATE", "Tue May 26 14:05:00 2026");
    ASSERT_EQ(device.attributes.save(), aErrNone);
  }
  const auto r = updater(dir, {"-I"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string expected =
      "Device     Latest download      Download date              Latest transfer      Transfer date\n"
      "40F5849A   99528558.bird        Tue May 26 14:03:07 2026   99528558.bird        Tue May 26 14:05:00 2026\n"
      "DEADDEAD   7.bird               Mon May 25 10:00:00 2026   (none)               (none)\n";
  EXPECT_TRUE(has(r.out, expected)) << r.out;
}

TEST(InfoCommand, EmptyStoreAndUnknownDevice) {
  TempDir dir;
  const auto all = updater(dir, {"-I"});
  EXPECT_EQ(all.status, 0);
  EXPECT_TRUE(has(all.out, "Store directory: " + (dir / "updater") + "\nNo devices in the store\n")) << all.out;
  const auto one = updater(dir, {"-I", "-d", "12345678"});
  EXPECT_EQ(one.status, 0);
  EXPECT_TRUE(has(one.out, "No stored information for device [12345678]\n")) << one.out;
  // Asking about an unknown device must not create its folder.
  EXPECT_FALSE(cltest::pathExists(dir / "updater/12345678"));
}

// A file past the size cap is refused before it is read (a sparse 4 GiB
// file costs the test nothing on disk).
TEST(CheckCommand, FileLargerThanTheCapIsRefusedAtOnce) {
  TempDir dir;
  // One byte past the cap, and 4 GiB, a size too large for 32 bits; resize_file extends the
  // six-byte header without writing the rest.
  for (const uint64_t size : {uint64_t(kBirdMaxFileBytes) + 1, uint64_t(4) << 30}) {
    SCOPED_TRACE(size);
    const std::string path = dir / ("big" + std::to_string(size) + ".bird");
    cltest::writeFile(path, std::string("bird\x01\x01", 6));
    std::filesystem::resize_file(path, size);
    const auto r = updater(dir, {"-C", "-f", path});
    EXPECT_EQ(r.status, 1);
    // All of standard error is compared, so the refusal must come alone, before any loading
    // message.
    EXPECT_EQ(r.err,
              "Could not load BIRD file " + path + ": BIRD file larger than 64 MiB\nReason: larger than 64 MiB\n");
  }
}

// A file that cannot be loaded: the load's line, then why on a line of its own.
TEST(CheckCommand, AFileThatCannotBeLoadedSaysWhy) {
  TempDir dir;
  // A directory and a FIFO with .bird names, next to a file cut to 100 bytes.
  ASSERT_EQ(mkdir((dir / "folder.bird").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir / "fifo.bird").c_str(), 0644), 0);
  const ByteVector good = goodWriter().file();
  cltest::writeFile(dir / "cut.bird", std::string(good.begin(), good.begin() + 100));
  const struct {
    std::string file;
    std::string reason;
  } cases[] = {
      {"missing.bird", "no such file"},
      {"folder.bird", "it is a directory"},
      {"fifo.bird", "not a regular file"},
      {"cut.bird", "its compressed data is damaged (decompression failed)"},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.file;
    const auto r = updater(dir, {"-C", "-f", path});
    EXPECT_EQ(r.status, 1) << c.file;
    // The FIFO has to be turned down without being opened, since opening a FIFO for reading blocks
    // until a writer appears.
    EXPECT_EQ(r.err, "Could not load BIRD file " + path + ": Failed to load bird data\nReason: " + c.reason + "\n");
  }
}

// Every entry under a folder with its type, mode and content (regular files
// only: a FIFO is never opened): the store before and after a command.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat status {};
    // lstat does not follow links; a FIFO gets only its mode, since reading it would block.
    lstat(e.path().c_str(), &status);
    std::string value = std::to_string(status.st_mode);
    if (S_ISREG(status.st_mode)) value += ":" + cltest::readFile(e.path().string());
    // Keyed by path, so comparing two snapshots catches any entry added, removed, given a new mode
    // or rewritten.
    entries[e.path().string()] = value;
  }
  return entries;
}

// Commands that only read leave the store byte for byte as it was: no
// history file made in a folder they visit, none replaced when it cannot be read.
TEST(ReadOnlyCommands, LeaveTheStoreAsItWas) {
  TempDir dir;
  const std::string storeDir = dir / "updater";
  recordDownload(storeDir, 0x40F5849A, 100, "2.10.4", "Wed May 27 09:00:00 2026");
  // DEADDEAD holds a BIRD file but no history file, which a command must not create.
  std::filesystem::create_directories(storeDir + "/DEADDEAD");  // no history yet
  ASSERT_TRUE(goodWriter().writeFile(storeDir + "/DEADDEAD/7.bird"));
  std::filesystem::create_directories(storeDir + "/12345678");
  // A FIFO as the settings file cannot be read; replacing it would change its mode in the
  // snapshot, and opening it could block, which timedOut catches.
  ASSERT_EQ(mkfifo((storeDir + "/12345678/.settings").c_str(), 0600), 0);  // cannot be read
  ASSERT_TRUE(goodWriter().writeFile(dir / "good.bird"));
  const auto before = snapshot(storeDir);

  const std::vector<std::vector<std::string>> commands = {
      {"-I"},
      {"-I", "-d", "40F5849A"},
      {"-I", "-d", "DEADDEAD"},
      {"-I", "-d", "12345678"},
      {"-L", "-d", "40F5849A"},
      {"-L", "-d", "DEADDEAD"},
      {"-L", "-d", "12345678"},
      {"-C", "-f", dir / "good.bird"},
      {"-C", "-f", storeDir + "/DEADDEAD/7.bird"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto r = updater(dir, args);
    EXPECT_FALSE(r.timedOut);
    // Each command is compared with the state from before all of them.
    EXPECT_EQ(snapshot(storeDir), before);
  }
}

// ---------------------------------------------------------------------------
// --json on -I and -C: one document on standard output with the text's facts.

// The document, checked against its schema on the way.
nlohmann::json parsed(const cltest::RunResult& r) {
  // An empty string means no schema problems; if parsing throws, doc stays null and the
  // comparisons that follow fail.
  EXPECT_EQ(cltest::schemaProblems(r.out), "");
  nlohmann::json doc;
  EXPECT_NO_THROW(doc = nlohmann::json::parse(r.out)) << r.out;
  return doc;
}

TEST(InfoCommand, JsonOfOneDeviceAndOfTheStore) {
  TempDir dir;
  const std::string storeDir = dir / "updater";
  recordDownload(storeDir, 0x40F5849A, 99528558, "2.12.4", "Tue May 26 14:03:07 2026");
  recordDownload(storeDir, 0x40F5849A, 100, "2.10.4", "Wed May 27 09:00:00 2026");
  cltest::writeFile(storeDir + "/40F5849A/broken.bird", "bird\x01\x01zz");

  auto r = updater(dir, {"-I", "-d", "40F5849A", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With --json nothing goes to standard error for a good run.
  EXPECT_EQ(r.err, "");
  nlohmann::json doc = parsed(r);
  ASSERT_TRUE(doc["birdFiles"].is_array());
  ASSERT_EQ(doc["birdFiles"].size(), 3u);
  EXPECT_TRUE(doc["birdFiles"][2]["error"].is_string()) << "why broken.bird cannot be loaded";
  // The error's wording is not fixed, so once it is known to be a string it is removed and the
  // rest is compared whole.
  doc["birdFiles"][2].erase("error");
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"command": "info", "store": ")" + storeDir + R"(", "serial": "40F5849A",
      "found": true,
      "path": ")" + storeDir + R"(/40F5849A",
      "history": {"LATEST_DOWNLOAD": "100.bird", "LAST_DOWNLOAD_DATE": "Wed May 27 09:00:00 2026",
                  "LATEST_TRANSFER": null, "LAST_TRANSFER_DATE": null},
      "birdFiles": [{"name": "100.bird", "version": "2.10.4"}, {"name": "99528558.bird", "version": "2.12.4"},
                    {"name": "broken.bird", "version": null}]})"));

  r = updater(dir, {"-I", "--json"});
  // The store-wide document lists each device, with null where no transfer was recorded.
  EXPECT_EQ(parsed(r), nlohmann::json::parse(R"({"command": "info", "store": ")" + storeDir + R"(", "devices": [
      {"serial": "40F5849A", "latestDownload": "100.bird", "lastDownloadDate": "Wed May 27 09:00:00 2026",
       "latestTransfer": null, "lastTransferDate": null}]})"));
  r = updater(dir, {"-I", "-d", "12345678", "--json"});
  // An unknown device gives found false and no history or file keys.
  EXPECT_EQ(parsed(r), nlohmann::json::parse(R"({"command": "info", "store": ")" + storeDir +
                                             R"(", "serial": "12345678", "found": false})"));
}

TEST(CheckCommand, JsonCarriesTheCheck) {
  TempDir dir;
  const std::string path = dir / "good.bird";
  ASSERT_TRUE(goodWriter().writeFile(path));
  auto r = updater(dir, {"-C", "-f", path, "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  nlohmann::json doc = parsed(r);
  EXPECT_EQ(doc["file"], path);
  EXPECT_EQ(doc["header"], "62 69 72 64 01 01");
  EXPECT_EQ(doc["headerValid"], true);
  EXPECT_EQ(doc["blocksParsed"], 5);
  ASSERT_EQ(doc["blocks"].size(), 5u);
  // blocks[1] is the loader: type 0, flags 0, length 304, and its address as hex text.
  EXPECT_EQ(doc["blocks"][1], nlohmann::json::parse(R"({"index": 1, "type": 0, "typeName": "loader", "flags": 0,
      "length": 304, "address": "0x20000000"})"));
  EXPECT_EQ(doc["command"], "check");
  // The descriptor keeps the version at its stored width with trailing spaces, while versionText
  // is trimmed.
  EXPECT_EQ(doc["descriptor"]["version"], "2.12.4          ");
  EXPECT_EQ(doc["versionText"], "2.12.4");
  // Addresses are numbers here: 4352 is 0x1100 and 4608 is 0x1200.
  EXPECT_EQ(doc["serialRecord"], nlohmann::json::parse(R"({"serialNumberAddress": 4352, "descriptorAddress": 4608})"));
  EXPECT_TRUE(doc["checksum"].is_string());
  EXPECT_EQ(doc["result"], "OK");
  // problems is null when the result is OK.
  EXPECT_TRUE(doc["problems"].is_null());

  // An unsound file is a verdict: its document, status 1. A file that cannot be
  // loaded gives no document.
  ASSERT_TRUE(goodWriter().setReportedCount(6).writeFile(dir / "count.bird"));
  r = updater(dir, {"-C", "-f", dir / "count.bird", "--json"});
  EXPECT_EQ(r.status, 1);
  doc = parsed(r);
  EXPECT_EQ(doc["result"], "FAILED");
  EXPECT_EQ(doc["problems"], "block count mismatch (5 parsed, 6 reported)");
  // A missing file gives status 1, no document on standard output, and a message on standard
  // error.
  r = updater(dir, {"-C", "-f", dir / "missing.bird", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err, "");
}

}  // namespace
