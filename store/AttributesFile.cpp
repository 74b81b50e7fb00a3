/*
 * Keeps a key=value attribute store in memory and mirrors it to a text file. load reads the whole
 * file and feeds each line to parseLine, which adds or overwrites entries. save writes every entry
 * back through replaceFileContents. A file that exists but could not be read is remembered in
 * unreadablePath_, and save refuses to overwrite that path until a later load of it succeeds.
 * dirty_ tracks changes made by set and decides whether save stamps UPDATED_TIME.
 */
#include "store/AttributesFile.h"

#include <cerrno>
#include <climits>
#include <ctime>

#include "aFile.h"
#include "store/ReplaceFile.h"
#include "output/DebugLog.h"

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// %e pads the day with a space, so the text always has the same 24-character layout.
std::string localTimeText() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char text[64];
  const size_t n = strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local);
  return std::string(text, n);
}

AttributesFile::AttributesFile(const std::string& fileName) {
  if (!fileName.empty()) load(fileName);
}

aErr AttributesFile::load(const std::string& path) {
  // errno is cleared so that a value left by an earlier call is not taken as the reason for this
  // open.
  errno = 0;
  aFileRef file = aFile_Open(path.c_str(), aFileModeRead);
  if (!file) {
    const int openErrno = errno;
    debugLog(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path.c_str(), openErrno);
    fileName_ = path;
    // Loading never writes (commands that only read leave the store as it
    // is): a missing file starts in memory and is written by the first save.
    // One that exists but cannot be read holds a history that no save may
    // replace with a fresh one.
    if (openErrno == ENOENT) {
      set("CREATED_TIME", localTimeText());
    } else {
      unreadablePath_ = path;
      unreadableErrno_ = openErrno;
    }
    return aErrParam;
  }
  // A successful open of a path once marked unreadable lifts the save refusal for it.
  if (unreadablePath_ == path) unreadablePath_.clear();
  fileName_ = path;
  dirty_ = false;
  // The whole file is read before it is split, so that a line of any length
  // is kept and written back whole by the next save.
  std::string text;
  uint8_t chunk[4096];
  aErr err = aErrNone;
  // Bytes returned alongside an error are still appended. The loop ends on an error or on a read
  // that returns nothing.
  for (;;) {
    uint32_t got = 0;
    err = aFile_Read(file, chunk, sizeof chunk, &got);
    text.append(reinterpret_cast<const char*>(chunk), got);
    if (err != aErrNone || got == 0) break;
  }
  aFile_Close(&file);
  // aErrEOF counts as a normal end of file. Any other error marks the path unreadable with EIO.
  if (err != aErrNone && err != aErrEOF) {
    // Half a history must not be saved over the whole one.
    unreadablePath_ = path;
    unreadableErrno_ = EIO;
    return err;
  }
  size_t start = 0;
  while (start < text.size()) {
    // The line is handed on with its line feed, as a line reader would.
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    parseLine(text.data() + start, end - start);
    start = end;
  }
  return aErrNone;
}

void AttributesFile::parseLine(const char* line, size_t length) {
  // The length includes the line feed, so "a=\n" (3 characters) gives key "a" with an empty value,
  // while a final "a=" with no line feed (2 characters) is dropped. Comment lines must start with
  // '#' in the first column.
  if (length < 3 || line[0] == '#') return;
  size_t begin = 0;
  while (begin < length && isSpace(line[begin])) ++begin;
  size_t equals = begin;
  while (equals < length && line[equals] != '=') ++equals;
  if (equals == length) return;
  size_t keyEnd = equals;
  while (keyEnd > begin && isSpace(line[keyEnd - 1])) --keyEnd;
  if (keyEnd == begin) return;
  size_t valueBegin = equals + 1;
  size_t valueEnd = length;
  while (valueBegin < valueEnd && isSpace(line[valueBegin])) ++valueBegin;
  while (valueEnd > valueBegin && isSpace(line[valueEnd - 1])) --valueEnd;
  // Example: "  name = a b \r\n" gives key "name" and value "a b". A later line with the same key
  // overwrites the earlier one.
  entries_[std::string(line + begin, keyEnd - begin)] = std::string(line + valueBegin, valueEnd - valueBegin);
}

aErr AttributesFile::save(const std::string& path) {
  if (!path.empty()) {
    fileName_ = path;
  } else if (fileName_.empty()) {
    // Used when no path was given and none is known from an earlier load or save. The name is then
    // kept for later saves.
    fileName_ = ".settings";
    debugLog(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n", fileName_.c_str());
  }
  saveErrno_ = 0;
  // Refused before anything is written, so that a history that could not be read is never replaced
  // with this memory's contents.
  if (!unreadablePath_.empty() && fileName_ == unreadablePath_) {
    saveErrno_ = unreadableErrno_;
    debugLog(DEBUG_Attributes, "Attibutes: Error - '%s' could not be read, so it is not replaced\n", fileName_.c_str());
    return aErrPermission;
  }
  // Stamping happens before the text is built, so the new time is written. dirty_ is cleared only
  // once the write succeeds.
  if (dirty_) set("UPDATED_TIME", localTimeText());
  std::string text;
  for (const auto& [key, value] : entries_) {
    text += key;
    text += '=';
    text += value;
    text += '\n';
  }
  int openErrno = 0;
  const aErr err =
      replaceFileContents(fileName_, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &openErrno);
  saveErrno_ = openErrno;
  // An aErrNotFound from replaceFileContents is reported as aErrIO, with openErrno kept in
  // saveErrno_.
  if (err == aErrNotFound) {
    debugLog(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
             fileName_.c_str(), openErrno);
    return aErrIO;
  }
  if (err != aErrNone) {
    debugLog(DEBUG_Attributes, "Attibutes: Error - cannot write attributes file: '%s' (%d)\n", fileName_.c_str(),
             int(err));
    return err;
  }
  dirty_ = false;
  return aErrNone;
}

void AttributesFile::set(const std::string& key, const std::string& value) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Adding a new key with an empty value does not mark a change. This lets getInt create empty
    // entries quietly.
    if (!value.empty()) dirty_ = true;
    entries_.emplace(key, value);
    return;
  }
  if (it->second != value) dirty_ = true;
  it->second = value;
}

std::string AttributesFile::getString(const std::string& key, const std::string& defaultValue) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? defaultValue : it->second;
}

int64_t AttributesFile::getInt(const std::string& key, int64_t defaultValue) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // The created empty entry will be written by the next save, like any other entry.
    entries_.emplace(key, std::string());
    return defaultValue;
  }
  const std::string& value = it->second;
  if (value.empty()) return defaultValue;
  size_t i = 0;
  while (i < value.size() && isSpace(value[i])) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  int64_t number = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    const int digit = value[i] - '0';
    // Saturates instead of overflowing. A value of twenty nines yields INT64_MAX, and a leading
    // '-' then yields -INT64_MAX. Reading stops at the first non-digit, so "  -42abc" gives -42.
    if (number > (INT64_MAX - digit) / 10) {
      number = INT64_MAX;
      break;
    }
    number = number * 10 + digit;
  }
  return negative ? -number : number;
}
