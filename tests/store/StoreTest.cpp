// The store on a temporary root: directories, device search and listing,
// attribute files (lenient reading, sorted writing) and saves that never lose
// the old file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <stdexcept>

#include "../firmware/TraceCapture.h"
#include "TestSupport.h"
#include "store/AttributesFile.h"
#include "store/UpdaterStore.h"

namespace {

using cltest::pathExists;
using cltest::readFile;
using cltest::TempDir;
using cltest::writeFile;
namespace fs = std::filesystem;

// Substring test: find answers npos only when part does not occur anywhere in text.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Lists every entry name in the directory, dot entries included, sorted so that comparisons with
// expected vectors do not depend on directory iteration order.
std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(directory)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Matches a ctime-style stamp: weekday and month as three letters, a day padded with a space or
// starting 1 to 3, hh:mm:ss and a four-digit year, 3+1+3+1+2+1+8+1+4 = 24 characters, the width
// the .{24} patterns below expect.
const std::regex kTimeText(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4})");

// ---------------------------------------------------------------------------
// Opening the store

TEST(StoreRoot, CreatedWithParentsThenFound) {
  TempDir dir;
  // The root lies two levels below a fresh temporary directory, so the constructor must create the
  // missing parents too.
  const std::string root = dir / "a/b/updater";
  {
    // The capture lives only in this block, so its text holds the creation message alone and the
    // second capture below starts empty.
    TraceCapture trace(DEBUG_Updater);
    UpdaterStore store(root);
    EXPECT_TRUE(cltest::isDirectory(root));
    EXPECT_EQ(trace.text(), "UpdaterStore: Created directory [" + root + "].\n");
  }
  TraceCapture trace(DEBUG_Updater);
  // Opening an existing root must only report it, not create it again.
  UpdaterStore again(root);
  EXPECT_EQ(trace.text(), "UpdaterStore: [" + root + "] already exists.\n");
}

TEST(StoreRoot, FailuresThrowTheirText) {
  TempDir dir;
  writeFile(dir / "file", "x");
  try {
    // A plain file where the root should be makes the constructor throw a runtime_error naming the
    // path.
    UpdaterStore store(dir / "file");
    ADD_FAILURE() << "opened a file as the root";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "UpdaterStore: " + (dir / "file") + " exists and is a file");
  }
  try {
    // A directory cannot be made below a plain file, so creation fails.
    UpdaterStore store(dir / "file/below");
    ADD_FAILURE() << "created a directory below a file";
  } catch (const std::runtime_error& e) {
    // rfind from position 0 is a starts-with test; only the prefix is compared because the text
    // after "error " depends on the failure.
    EXPECT_EQ(
        std::string(e.what()).rfind("UpdaterStore: Could not create directory " + (dir / "file/below") + " error ", 0),
        0u)
        << e.what();
  }
}

TEST(StoreRoot, OpenStoreReportsAndAnswersNothing) {
  // Display stub that keeps message and error text and ignores progress and activity calls.
  struct Recorder : UpdaterDisplayInterface {
    void clearLine(bool) override {}
    void showProgress(double, const char*) override {}
    void showActivity(bool, const char*) override {}
    void showMessage(const char* t) override { messages += t; }
    void showError(const char* t) override { errors += t; }
    std::string messages, errors;
  } display;
  TempDir dir;
  writeFile(dir / "file", "x");
  // openStore turns the constructor's exception into a showError call, using the caller's label,
  // and answers nullptr instead of throwing.
  EXPECT_EQ(openStore(&display, dir / "file", "Download_Firmware"), nullptr);
  EXPECT_EQ(display.errors,
            "Failed to Create UpdaterStore in: Download_Firmware - Exception: "
            "UpdaterStore: " +
                (dir / "file") + " exists and is a file");
  // A fresh subdirectory opens, so a non-null store is answered.
  EXPECT_NE(openStore(&display, dir / "ok", "x"), nullptr);
}

// ---------------------------------------------------------------------------
// FindDevice

TEST(StoreFindDevice, SubstringRules) {
  struct Case {
    const char* name;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    uint32_t serial;
    bool found;
    const char* foundName;
    uint8_t kind;
  };
  // The serial is written as eight upper-case hex digits, zero-padded (0xABCD gives "0000ABCD"),
  // and searched as a case-sensitive substring of entry names; 0x0F5849A0 gives "0F5849A0", which
  // is not inside "40F5849A".
  const Case cases[] = {
      {"device directory", {"40F5849A"}, {}, 0x40F5849A, true, "40F5849A", kStoreItemDirectory},
      {"shifted digits do not match", {"40F5849A"}, {}, 0x0F5849A0, false, "", 0},
      {"file holding the serial", {}, {"40F5849A.txt"}, 0x40F5849A, true, "40F5849A.txt", kStoreItemFile},
      {"lower case does not match", {"40f5849a"}, {}, 0x40F5849A, false, "", 0},
      {"exact directory wins over a file",
       {"40F5849A"},
       {"40F5849A.txt", "x40F5849A"},
       0x40F5849A,
       true,
       "40F5849A",
       kStoreItemDirectory},
      {"short serial padded", {"0000ABCD"}, {}, 0xABCD, true, "0000ABCD", kStoreItemDirectory},
      {"empty root", {}, {}, 0x1, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own temporary root so entries from one case cannot match in another.
    TempDir dir;
    UpdaterStore store(dir.path());
    for (const auto& d : c.dirs) fs::create_directory(dir / d);
    for (const auto& f : c.files) writeFile(dir / f, "x");
    StoreItem item;
    // Both overloads are checked, the one that fills an item and the one that only answers found
    // or not.
    EXPECT_EQ(store.FindDevice(c.serial, &item), c.found);
    EXPECT_EQ(store.FindDevice(c.serial), c.found);
    if (!c.found) {
      // On a miss the item is left untouched, still kStoreItemUnset.
      EXPECT_EQ(item.kind, kStoreItemUnset);
      continue;
    }
    // A hit records the root as parent and only the entry's own name, not a full path.
    EXPECT_EQ(item.parent, dir.path());
    EXPECT_EQ(item.name, c.foundName);
    EXPECT_EQ(item.kind, c.kind);
  }
}

TEST(StoreFindDevice, RootPathHoldingTheSerialMatchesNothingByItself) {
  TempDir dir;
  // The serial appears only as a component of the root path; only entry names below the root are
  // searched.
  UpdaterStore store(dir / "40F5849A/updater");
  // This works without creating parents because the store already created 40F5849A/updater.
  fs::create_directory(dir / "40F5849A/updater/11111111");
  EXPECT_FALSE(store.FindDevice(0x40F5849A));
}

TEST(StoreFindDevice, Traces) {
  TempDir dir;
  UpdaterStore store(dir.path());
  fs::create_directory(dir / "40F5849A");
  TraceCapture trace(DEBUG_Updater);
  EXPECT_TRUE(store.FindDevice(0x40F5849A));
  EXPECT_FALSE(store.FindDevice(0x12345678));
  const std::string text = trace.text();
  // The search trace shows the full candidate path; only its leading text is compared.
  EXPECT_TRUE(contains(text, "_find_item([" + (dir / "40F5849A") + "], 1, "));
  EXPECT_TRUE(contains(text, "searching for 40F5849A\n"));
  EXPECT_TRUE(contains(text, "UpdaterStore: FindDevice Found 40F5849A.\n"));
  EXPECT_TRUE(contains(text, "UpdaterStore: FindDevice Not Found 12345678.\n"));
}

TEST(StoreFindDevice, MissingRootFindsNothing) {
  TempDir dir;
  UpdaterStore store(dir / "root");
  // The root vanishes after construction, so later calls meet a missing directory.
  fs::remove(dir / "root");
  EXPECT_FALSE(store.FindDevice(0x40F5849A));
  std::vector<StoreItem> items;
  // Listing a missing directory still succeeds, answering an empty list rather than an error.
  EXPECT_TRUE(store.listDeviceItems(0x40F5849A, items));
  EXPECT_TRUE(items.empty());
}

// ---------------------------------------------------------------------------
// getDevice, listDeviceItems, listDevices

TEST(StoreDevice, GetDeviceCreatesDirectoryAndSettings) {
  TempDir dir;
  UpdaterStore store(dir.path());
  StoreItem device = store.getDevice(0x40F5849A);
  EXPECT_EQ(device.parent, dir.path());
  EXPECT_EQ(device.name, "40F5849A");
  EXPECT_EQ(device.kind, kStoreItemDirectory);
  // The device's attributes are bound to .settings inside its new directory.
  EXPECT_EQ(device.attributes.fileName(), dir / "40F5849A/.settings");
  // The history file is written by the first save, not by opening the device.
  EXPECT_FALSE(pathExists(dir / "40F5849A/.settings"));
  // CREATED_TIME is set in memory when the device is opened, before any file exists.
  EXPECT_TRUE(std::regex_match(device.attributes.getString("CREATED_TIME"), kTimeText));
  // ASSERT stops the test here, so the file is not read when the save failed.
  ASSERT_EQ(device.attributes.save(), aErrNone);
  const std::string settings = readFile(dir / "40F5849A/.settings");
  // The save adds UPDATED_TIME, and keys are written sorted, so CREATED_TIME comes first; each
  // stamp is 24 characters.
  EXPECT_TRUE(std::regex_match(settings, std::regex("CREATED_TIME=.{24}\nUPDATED_TIME=.{24}\n"))) << settings;

  writeFile(dir / "DEADDEAD", "not a directory");
  // A plain file carrying the device's name makes getDevice throw instead of using it.
  EXPECT_THROW(store.getDevice(0xDEADDEAD), std::runtime_error);
}

TEST(StoreDevice, ListSkipsDotEntries) {
  TempDir dir;
  UpdaterStore store(dir.path());
  store.getDevice(0x40F5849A);
  const std::string device = dir / "40F5849A";
  writeFile(device + "/5.bird", "bird");
  writeFile(device + "/notes.txt", "n");
  writeFile(device + "/.hidden", "h");
  fs::create_directory(device + "/sub");
  fs::create_directory(device + "/.git");

  std::vector<StoreItem> items;
  EXPECT_TRUE(store.listDeviceItems(0x40F5849A, items));
  // Keyed by name because the listing order is not part of what is checked.
  std::map<std::string, const StoreItem*> byName;
  for (const auto& item : items) byName[item.name] = &item;
  // .hidden and .git are left out, leaving three entries of both kinds.
  ASSERT_EQ(byName.size(), 3u);
  ASSERT_TRUE(byName.count("5.bird") && byName.count("notes.txt") && byName.count("sub"));
  EXPECT_EQ(byName["5.bird"]->kind, kStoreItemFile);
  EXPECT_EQ(byName["5.bird"]->parent, device);
  EXPECT_EQ(byName["sub"]->kind, kStoreItemDirectory);
  // Listing only reads: no history file is made for the device or its folders.
  EXPECT_FALSE(cltest::pathExists(device + "/sub/.settings"));
  // The directory still holds exactly what the test made: listing created and removed nothing.
  EXPECT_EQ(namesIn(device), (std::vector<std::string>{".git", ".hidden", "5.bird", "notes.txt", "sub"}));

  std::vector<StoreItem> none;
  // An unknown device lists as success with no items.
  EXPECT_TRUE(store.listDeviceItems(0x11111111, none));
  EXPECT_TRUE(none.empty());
}

TEST(StoreDevice, ListDevicesTakesDirectoriesInNameOrder) {
  TempDir dir;
  UpdaterStore store(dir.path());
  store.getDevice(0xDEADDEAD);
  store.getDevice(0x40F5849A);
  writeFile(dir / "stray.txt", "x");
  fs::create_directory(dir / ".cache");
  std::vector<StoreItem> devices;
  // The stray file and the .cache directory are not devices; only directories without a leading
  // dot are taken.
  EXPECT_TRUE(store.listDevices(devices));
  ASSERT_EQ(devices.size(), 2u);
  // Sorted by name, so 40F5849A comes first although it was created second.
  EXPECT_EQ(devices[0].name, "40F5849A");
  EXPECT_EQ(devices[1].name, "DEADDEAD");
}

TEST(StoreDevice, WriteItem) {
  TempDir dir;
  UpdaterStore store(dir.path());
  StoreItem device = store.getDevice(0x40F5849A);
  // The zero byte shows data is written by length, not as a C string.
  const uint8_t data[] = {1, 2, 3, 0, 5};
  EXPECT_EQ(store.writeItem(device, "7.bird", data, sizeof data), aErrNone);
  EXPECT_EQ(readFile(device.path() + "/7.bird"), std::string("\x01\x02\x03\x00\x05", 5));
  // Rewriting with fewer bytes replaces the whole file, leaving no tail of the longer content.
  EXPECT_EQ(store.writeItem(device, "7.bird", data, 2), aErrNone);
  EXPECT_EQ(readFile(device.path() + "/7.bird"), "\x01\x02");
  // A zero length makes an empty file.
  EXPECT_EQ(store.writeItem(device, "empty.bird", data, 0), aErrNone);
  EXPECT_EQ(readFile(device.path() + "/empty.bird"), "");

  // Null data with a nonzero length is refused with aErrNotFound, and no file is made.
  EXPECT_EQ(store.writeItem(device, "8.bird", nullptr, 4), aErrNotFound);
  EXPECT_FALSE(pathExists(device.path() + "/8.bird"));
  // A copy of the device whose directory does not exist; writing into it answers aErrNotFound.
  StoreItem gone = device;
  gone.name = "missing";
  EXPECT_EQ(store.writeItem(gone, "8.bird", data, 4), aErrNotFound);
  // Names with a slash, empty names, "." and ".." are refused with aErrParam, so writes stay
  // inside the device directory.
  for (const char* name : {"../escape.bird", "a/b", "", "..", "."})
    EXPECT_EQ(store.writeItem(device, name, data, 4), aErrParam) << name;
  EXPECT_FALSE(pathExists(dir / "escape.bird"));
  // Only the two good writes remain: the refused calls left no files or temporaries behind.
  EXPECT_EQ(namesIn(device.path()), (std::vector<std::string>{"7.bird", "empty.bird"}));
}

// ---------------------------------------------------------------------------
// AttributesFile reading

TEST(Attributes, ReadingTable) {
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> expected;
  };
  // Keys and values are trimmed of spaces, tabs, form feeds and CR; the value starts after the
  // first '='; '#' only in the first column marks a comment; a line of fewer than three bytes
  // counting its line feed gives nothing, so "A=" is dropped while "A=1" and "k=\n" are read.
  const Case cases[] = {
      {"padded key and value with CR LF",
       "  LATEST_DOWNLOAD =  99528558.bird  \r\n",
       {{"LATEST_DOWNLOAD", "99528558.bird"}}},
      {"comment with an equals sign", "#A=1\nB=2\n", {{"B", "2"}}},
      {"short lines", "a\n\nB=2\n", {{"B", "2"}}},
      {"one-letter key with empty value", "k=\n", {{"k", ""}}},
      {"last line wins", "K=1\nK=2\n", {{"K", "2"}}},
      {"no line feed at the end", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"line without equals skipped", "just text\nA=1\n", {{"A", "1"}}},
      {"empty key skipped", "=value\n   = v\nA=1\n", {{"A", "1"}}},
      {"value keeps inner spaces and equals", "A= x = y \n", {{"A", "x = y"}}},
      {"tabs and form feeds", "\tA\t=\t1\f\n", {{"A", "1"}}},
      {"indented hash is a key", "  #A=1\n", {{"#A", "1"}}},
      {"two-byte line without line feed", "A=", {}},
      {"three bytes without line feed", "A=1", {{"A", "1"}}},
  };
  // One file is rewritten for every case, but each case loads a new AttributesFile, because load
  // adds to whatever entries an object already holds.
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "attrs", c.text);
    AttributesFile attributes;
    EXPECT_EQ(attributes.load(dir / "attrs"), aErrNone);
    EXPECT_EQ(attributes.entries(), c.expected);
    // Loading alone never marks the object as changed.
    EXPECT_FALSE(attributes.dirty());
    EXPECT_EQ(attributes.fileName(), dir / "attrs");
  }
}

// A line of any length is read whole and written back whole, with every key after it.
TEST(Attributes, LongLinesAreKeptWhole) {
  TempDir dir;
  // 100000 bytes, far longer than a typical line buffer, to show no line is cut short.
  const std::string longValue(100000, 'y');
  writeFile(dir / "a", "A=1\nC=" + longValue + "\nD=4\n");
  AttributesFile attributes(dir / "a");
  EXPECT_EQ(attributes.getString("C"), longValue);
  EXPECT_EQ(attributes.getString("D"), "4");
  // Setting a new key marks the object changed, so the save below writes every key.
  attributes.set("E", "5");
  ASSERT_EQ(attributes.save(), aErrNone);
  AttributesFile again(dir / "a");
  EXPECT_EQ(again.getString("A"), "1");
  EXPECT_EQ(again.getString("C"), longValue);
  EXPECT_EQ(again.getString("D"), "4");
  EXPECT_EQ(again.getString("E"), "5");
}

// The save keeps the file's mode, writes through a symbolic link to the file
// it names (the link stays a link), and clears temporaries of dead savers.
TEST(Attributes, SaveKeepsModeFollowsLinksAndClearsStaleTemporaries) {
  TempDir dir;
  fs::create_directories(dir / "real");
  writeFile(dir / "real/history", "A=1\n");
  ASSERT_EQ(chmod((dir / "real/history").c_str(), 0600), 0);
  ASSERT_EQ(symlink("real/history", (dir / "link").c_str()), 0);
  fs::create_directories(dir / "dev");
  // The chain dev/.settings to ../link to real/history means the save must resolve two links to
  // reach the regular file.
  ASSERT_EQ(symlink("../link", (dir / "dev/.settings").c_str()), 0);  // a link to a link
  // A stale temporary of a process that has ended, and one of a live process.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  // Temporaries sit beside the real target in real/, named after it with the saver's pid, a
  // counter and .tmp.
  const std::string stale = dir / ("real/.history." + std::to_string(gone) + ".0.tmp");
  const std::string live = dir / "real/.history.1.0.tmp";  // init never ends
  writeFile(stale, "x");
  writeFile(live, "x");

  AttributesFile attributes(dir / "dev/.settings");
  attributes.set("B", "2");
  ASSERT_EQ(attributes.save(), aErrNone);
  struct stat status {};
  // lstat, not stat, so the link itself is examined and must still be a link.
  ASSERT_EQ(lstat((dir / "dev/.settings").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  ASSERT_EQ(lstat((dir / "real/history").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  // 07777 keeps the permission and special bits; the replaced file must keep 0600.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_TRUE(contains(readFile(dir / "real/history"), "A=1\nB=2\n"));
  // The dead process's temporary is removed, while the live process's one is kept.
  EXPECT_FALSE(pathExists(stale));
  EXPECT_TRUE(pathExists(live));
  // Nothing was written beside the link itself.
  EXPECT_EQ(namesIn(dir / "dev"), (std::vector<std::string>{".settings"}));
}

TEST(Attributes, LoadAddsToEntriesInMemory) {
  TempDir dir;
  writeFile(dir / "a", "A=file\n");
  AttributesFile attributes;
  attributes.set("A", "memory");
  attributes.set("M", "kept");
  // The file's value overrides the one in memory for the same key, other keys stay, and the object
  // counts as unchanged afterwards.
  attributes.load(dir / "a");
  EXPECT_EQ(attributes.getString("A"), "file");
  EXPECT_EQ(attributes.getString("M"), "kept");
  EXPECT_FALSE(attributes.dirty());
}

// Loading never writes: a missing file is made by the first save.
TEST(Attributes, MissingFileStartsInMemoryAndIsWrittenBySave) {
  TempDir dir;
  TraceCapture trace(DEBUG_Attributes);
  AttributesFile attributes;
  // A missing file answers aErrParam, yet the name is remembered so that a later save without a
  // path writes there.
  EXPECT_EQ(attributes.load(dir / "new"), aErrParam);
  // The number in parentheses is the errno of the failed open.
  EXPECT_TRUE(contains(trace.text(), "Attibutes: Error - cannot open attributes file: '" + (dir / "new") + "' (2)\n"));
  EXPECT_EQ(attributes.fileName(), dir / "new");
  EXPECT_FALSE(pathExists(dir / "new"));
  // A missing file starts with CREATED_TIME in memory, as a device's new history does.
  EXPECT_TRUE(std::regex_match(attributes.getString("CREATED_TIME"), kTimeText));
  EXPECT_EQ(attributes.save(), aErrNone);
  EXPECT_TRUE(std::regex_match(readFile(dir / "new"), std::regex("CREATED_TIME=.{24}\nUPDATED_TIME=.{24}\n")));
}

// A history that exists but cannot be read is never replaced by a fresh one.
TEST(Attributes, UnreadableFileIsNotReplaced) {
  TempDir dir;
  const std::string fifo = dir / ".settings";
  // The path exists but is a FIFO, not a regular file, so loading it fails.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  AttributesFile attributes;
  EXPECT_EQ(attributes.load(fifo), aErrParam);
  attributes.set("LATEST_DOWNLOAD", "5.bird");
  // Because the existing path could not be loaded, the save refuses with aErrPermission and the
  // FIFO stays in place.
  EXPECT_EQ(attributes.save(), aErrPermission);
  struct stat status {};
  ASSERT_EQ(lstat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  // Another file may still be written.
  EXPECT_EQ(attributes.save(dir / "other"), aErrNone);
  EXPECT_TRUE(contains(readFile(dir / "other"), "LATEST_DOWNLOAD=5.bird\n"));
}

// ---------------------------------------------------------------------------
// set, getString, getInt

TEST(Attributes, GetString) {
  AttributesFile attributes;
  attributes.set("A", "1");
  EXPECT_EQ(attributes.getString("A", "d"), "1");
  EXPECT_EQ(attributes.getString("Z", "d"), "d");
  EXPECT_EQ(attributes.getString("Z"), "");
  // Reading with a default does not add the key.
  EXPECT_EQ(attributes.entries().count("Z"), 0u);
}

TEST(Attributes, GetIntTable) {
  struct Case {
    const char* value;
    int64_t expected;
  };
  // getInt skips leading whitespace, takes an optional sign and digits up to the first other
  // character, answers 0 when there are no digits and the default only for an empty value, and
  // clamps overflow to INT64_MAX; 4294967295 shows values beyond 32 bits.
  const Case cases[] = {
      {"99528558.bird", 99528558},
      {"  -12abc", -12},
      {"+7", 7},
      {"abc", 0},
      {"", 55},
      {" ", 0},
      {"4294967295", 4294967295LL},
      {"99999999999999999999999", INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    AttributesFile attributes;
    attributes.set("K", c.value);
    EXPECT_EQ(attributes.getInt("K", 55), c.expected);
  }
}

TEST(Attributes, GetIntOfAbsentKeyCreatesItEmpty) {
  TempDir dir;
  writeFile(dir / "a", "A=1\n");
  AttributesFile attributes(dir / "a");
  // An absent key gives the default but is inserted with an empty value, without marking the
  // object changed.
  EXPECT_EQ(attributes.getInt("LATEST_TRANSFER", 42), 42);
  EXPECT_FALSE(attributes.dirty());
  EXPECT_EQ(attributes.save(), aErrNone);
  // Since nothing counted as a change, no UPDATED_TIME is written, yet the empty key is saved.
  EXPECT_EQ(readFile(dir / "a"), "A=1\nLATEST_TRANSFER=\n");
}

TEST(Attributes, SaveWritesSortedLinesAndUpdatedTime) {
  TempDir dir;
  writeFile(dir / "a", "");
  AttributesFile attributes(dir / "a");
  attributes.set("B", "2");
  attributes.set("A", "1 and more");
  EXPECT_TRUE(attributes.dirty());
  EXPECT_EQ(attributes.save(), aErrNone);
  EXPECT_FALSE(attributes.dirty());
  // Lines are written in key order, A before B, with UPDATED_TIME added because a change was made.
  EXPECT_TRUE(std::regex_match(readFile(dir / "a"), std::regex("A=1 and more\nB=2\nUPDATED_TIME=.{24}\n")))
      << readFile(dir / "a");
}

TEST(Attributes, UnchangedSetWritesNoUpdatedTime) {
  TempDir dir;
  writeFile(dir / "a", "A=1\n");
  AttributesFile attributes(dir / "a");
  // Setting an unchanged value, or adding a key with an empty value, does not count as a change,
  // so no UPDATED_TIME appears.
  attributes.set("A", "1");
  attributes.set("NEW", "");
  EXPECT_FALSE(attributes.dirty());
  EXPECT_EQ(attributes.save(), aErrNone);
  EXPECT_EQ(readFile(dir / "a"), "A=1\nNEW=\n");
}

TEST(Attributes, SaveToAnotherPathMovesTheFileName) {
  TempDir dir;
  AttributesFile attributes;
  attributes.set("A", "1");
  // Saving to a path rebinds the object to it, so later saves without a path go there.
  EXPECT_EQ(attributes.save(dir / "b"), aErrNone);
  EXPECT_EQ(attributes.fileName(), dir / "b");
  EXPECT_TRUE(contains(readFile(dir / "b"), "A=1\n"));
}

// ---------------------------------------------------------------------------
// Crash safety: a failed save leaves the old file whole

// Lowers the largest file size this process may write, so that writes fail as
// on a full disk; restores it on destruction.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered; SIGXFSZ is ignored so that a write past the limit fails with
  // an error instead of ending the process.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Restores the limit and the previous handler, so later writes in the process are not capped.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_;
};

TEST(StoreCrashSafety, FailedAttributeSaveKeepsTheOldFile) {
  TempDir dir;
  const std::string old = "A=1\nLATEST_DOWNLOAD=5.bird\n";
  writeFile(dir / ".settings", old);
  AttributesFile attributes(dir / ".settings");
  // The new value is over 20000 bytes, well past the 4096-byte limit below.
  attributes.set("LATEST_DOWNLOAD", std::string(20000, '9') + ".bird");
  aErr err;
  {
    // The limit lives in its own block so it is lifted before the retry below.
    FileSizeLimit limit(4096);
    err = attributes.save();
  }
  EXPECT_NE(err, aErrNone);
  EXPECT_EQ(readFile(dir / ".settings"), old);
  EXPECT_TRUE(attributes.dirty());                                        // the change is still to be saved
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{".settings"});  // no leftovers
  // With the limit lifted, the pending change saves normally.
  EXPECT_EQ(attributes.save(), aErrNone);
  EXPECT_TRUE(contains(readFile(dir / ".settings"), std::string(20000, '9')));
}

TEST(StoreCrashSafety, FailedWriteItemKeepsTheOldFile) {
  TempDir dir;
  UpdaterStore store(dir.path());
  StoreItem device = store.getDevice(0x40F5849A);
  const std::string old = "old firmware";
  writeFile(device.path() + "/9.bird", old);
  // 100000 bytes cannot be written under an 8192-byte limit.
  const std::vector<uint8_t> big(100000, 0x42);
  aErr err;
  {
    FileSizeLimit limit(8192);
    err = store.writeItem(device, "9.bird", big.data(), big.size());
  }
  EXPECT_NE(err, aErrNone);
  EXPECT_EQ(readFile(device.path() + "/9.bird"), old);
  // The failed write left no temporary beside the old file.
  EXPECT_EQ(namesIn(device.path()), (std::vector<std::string>{"9.bird"}));
}

TEST(StoreCrashSafety, TargetThatCannotBeReplacedStays) {
  TempDir dir;
  // A non-empty directory stands at the target, so it cannot be replaced by a file.
  fs::create_directories(dir / ".settings/inside");
  AttributesFile attributes;
  attributes.set("A", "1");
  EXPECT_NE(attributes.save(dir / ".settings"), aErrNone);
  EXPECT_TRUE(cltest::isDirectory(dir / ".settings/inside"));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{".settings"});
}

// Runs body in a child process without root's right to write anything, in
// a directory (inside a reachable parent) that the child owns; answers body's
// exit code (77: the rights cannot be dropped).
int runUnprivileged(const std::string& parent, const std::string& directory, int (*body)(const std::string&)) {
  // The user and group ids the child takes on when started as root.
  const uid_t nobody = 65534;
  // As root, the parent is made traversable by others and the device directory is given to that
  // user, so the child can make temporaries there; if either step fails, 77 is answered.
  if (geteuid() == 0 && (chmod(parent.c_str(), 0711) != 0 || chown(directory.c_str(), nobody, nobody) != 0)) return 77;
  const pid_t child = fork();
  if (child == 0) {
    // The group is dropped before the user, since after setuid the process may no longer change
    // its group; a process that is not root keeps its own ids.
    if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(77);
    // 3 is answered if body throws.
    int code = 3;
    try {
      code = body(directory);
    } catch (...) {
    }
    // _exit ends the child without running atexit handlers or flushing stdio buffers it shares
    // with the parent.
    _exit(code);
  }
  int status = 0;
  // -1 when fork or wait fails or the child did not exit normally.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(StoreCrashSafety, FilesThatMayNotBeWrittenAreNotReplaced) {
  struct Case {
    const char* name;
    const char* file;
    mode_t mode;
    int (*body)(const std::string&);  // 0 when the store refused and kept the file
  };
  // Each body answers 0 only when the store refused the write; mode 0 makes the file unreadable,
  // 0444 read-only.
  const Case cases[] = {
      {"unreadable history is not replaced by a new one", ".settings", 0,
       [](const std::string& dir) {
         AttributesFile attributes;
         if (attributes.load(dir + "/.settings") != aErrParam) return 1;
         attributes.set("LATEST_DOWNLOAD", "6.bird");
         // The unreadable history must not be replaced by a new one holding only the in-memory
         // keys.
         return attributes.save() == aErrNone ? 2 : 0;
       }},
      {"read-only history", ".settings", 0444,
       [](const std::string& dir) {
         AttributesFile attributes(dir + "/.settings");
         attributes.set("LATEST_DOWNLOAD", "6.bird");
         return attributes.save() == aErrNone ? 2 : 0;
       }},
      {"read-only BIRD file", "5.bird", 0444,
       [](const std::string& dir) {
         UpdaterStore store(dir);
         StoreItem device;
         // The parent is the path up to its last slash, so the device is the directory that the
         // loop below creates.
         device.parent = dir.substr(0, dir.rfind('/'));
         device.name = "40F5849A";
         const uint8_t data[] = {1, 2, 3};
         // Writing over a read-only BIRD file is expected to answer aErrNotFound.
         return store.writeItem(device, "5.bird", data, sizeof data) == aErrNotFound ? 0 : 2;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string device = dir / "40F5849A";
    fs::create_directory(device);
    const std::string old = "LATEST_DOWNLOAD=5.bird\n";
    writeFile(device + "/" + c.file, old);
    // The mode is set after writing, so the old content is in place first.
    chmod((device + "/" + c.file).c_str(), c.mode);
    const int result = runUnprivileged(dir.path(), device, c.body);
    // Without a way to drop root's rights the case cannot show a refusal, so the test is skipped.
    if (result == 77) GTEST_SKIP() << "cannot run without root's rights";
    EXPECT_EQ(result, 0);
    // Readable again so the test can compare the content.
    chmod((device + "/" + c.file).c_str(), 0644);
    EXPECT_EQ(readFile(device + "/" + c.file), old);
    // Only the original file remains: no temporary was left by the refused save.
    EXPECT_EQ(namesIn(device), std::vector<std::string>{c.file});
  }
}

}  // namespace
