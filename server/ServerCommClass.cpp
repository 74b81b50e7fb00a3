/*
 * Implements the update-server client: each public operation sends one GET with fixed "op"
 * parameters through the transport, then hands the response to a static read…Answer parser.
 * request runs the transport and turns any exception into false plus lastError_. answered then
 * records why a parser refused the answer. Every parser first goes through acceptAnswer (status
 * 200, first line starting "ok") and reads results from the following lines. sortBuildsByVersion
 * and decodeBase64 are standalone helpers for callers that process the build list and payloads.
 */
#include "server/ServerCommClass.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <algorithm>

#include "aVersion.h"
#include "output/DebugLog.h"
#include "server/UpdateHost.h"

namespace {

// Eight upper-case hex digits, zero-padded: 0x1A2B becomes "00001A2B".
std::string serialText(uint32_t serial) {
  char text[16];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}

// Lines separated by line feeds, a carriage return before one dropped (an
// answer with CR LF ends reads like one with LF); empty lines are skipped.
std::vector<std::string> splitLines(const std::string& body) {
  // Loops while start <= size, so a final line without a line feed is still taken. For "ok\r\nA\n"
  // the result is {"ok", "A"}. An empty body yields no lines.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    size_t stop = end;
    if (stop > start && body[stop - 1] == '\r') --stop;
    if (stop > start) lines.push_back(body.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

// Up to `limit` fields: the non-empty runs of characters outside `separators`.
std::vector<std::string> splitFields(const std::string& line, const char* separators,
                                     size_t limit) {
  // Fields past the limit are dropped. With separators ";\r" and limit 2, "b1;1.2.3;x" gives
  // {"b1", "1.2.3"}.
  std::vector<std::string> fields;
  size_t start = line.find_first_not_of(separators);
  while (start != std::string::npos && fields.size() < limit) {
    const size_t end = line.find_first_of(separators, start);
    fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? end : line.find_first_not_of(separators, end);
  }
  return fields;
}

// Status 200 and an "ok" first line; anything else is traced and refused.
bool acceptAnswer(const char* operation, const HttpResponse& response,
                  std::vector<std::string>& lines) {
  if (response.status != 200) {
    debugLog(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", operation, static_cast<int>(response.status),
             response.body.c_str());
    return false;
  }
  lines = splitLines(response.body);
  // Only the first two characters are compared, so a first line such as "okay" is also accepted.
  if (lines.empty() || lines[0].compare(0, 2, "ok") != 0) {
    debugLog(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", operation,
             response.body.c_str());
    return false;
  }
  return true;
}

// Unsigned 32-bit number of the leading digits in the given base (0: automatic);
// no digits give 0, values past 32 bits saturate.
uint32_t leadingNumber(const std::string& text, int base) {
  // errno is cleared first so that ERANGE can only come from this strtoull call. Text with no
  // digits makes strtoull return 0.
  errno = 0;
  const unsigned long long value = strtoull(text.c_str(), nullptr, base);
  if (errno == ERANGE || value > UINT32_MAX) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

// One version's three numeric parts, in the order they appear in the text.
struct Version {
  long part[3];
};

// Exactly three dot-separated parts, each a signed decimal number with at
// least one digit that fits an int.
// Whether the text splits at its dots into exactly three parts (empty ones count).
bool hasThreeParts(const std::string& text) {
  // Counting exactly two dots means the split below always produces three parts, some of which may
  // be empty.
  return std::count(text.begin(), text.end(), '.') == 2;
}

// On failure, reason holds a short text for tracing and version may be partly filled. Example:
// "1.10.3" gives {1, 10, 3}, while "1..3" fails with "no digits in []".
bool readVersion(const std::string& text, Version& version, std::string& reason) {
  if (!hasThreeParts(text)) {
    reason = "not three parts in [" + text + "]";
    return false;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  for (int i = 0; i < 3; ++i) {
    const char* begin = parts[i].c_str();
    char* end = nullptr;
    errno = 0;
    // strtol accepts leading white space and stops at the first non-digit, so "3rc" reads as 3.
    // Only a part with no digits at all is rejected.
    const long value = strtol(begin, &end, 10);
    if (end == begin) {
      reason = "no digits in [" + parts[i] + "]";
      return false;
    }
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
      reason = "out of range [" + parts[i] + "]";
      return false;
    }
    version.part[i] = value;
  }
  return true;
}

}  // namespace

// Adjacent string literals are joined at compile time into one constant URL on the built-in host.
const char* defaultServerUrl() { return "http://" UPDATE_HOST "/cgi/u"; }

ServerCommClass::ServerCommClass() : ServerCommClass(HttpSettings{}) {}

// settings is moved into the lambda, so each request uses that copy. A request with op=bird runs
// with totalSeconds replaced by downloadSeconds (120 instead of 30 by default). Every other
// request keeps the request deadline.
ServerCommClass::ServerCommClass(HttpSettings settings)
    : transport_([settings = std::move(settings)](const std::string& url, const HttpParams& params) {
        // A build download carries a whole image and gets the longer deadline.
        const auto op = params.find("op");
        if (op == params.end() || op->second != "bird") return HttpGet(url, params, settings);
        HttpSettings download = settings;
        download.totalSeconds = settings.downloadSeconds;
        return HttpGet(url, params, download);
      }) {}

ServerCommClass::ServerCommClass(HttpTransport transport) : transport_(std::move(transport)) {}

// lastError_ is cleared before the call, so it is empty after success. On an exception the message
// is both traced and kept. A null baseUrl selects defaultServerUrl().
bool ServerCommClass::request(const char* operation, const char* baseUrl, const HttpParams& params,
                              HttpResponse& response) {
  lastError_.clear();
  try {
    response = transport_(baseUrl ? baseUrl : defaultServerUrl(), params);
    return true;
  } catch (const std::exception& e) {
    debugLog(DEBUG_ServerComm, "%s ==> [%s]\n", operation, e.what());
    lastError_ = e.what();
    return false;
  }
}

// Called only after a request succeeded. It rebuilds the refusal reason in the same order as
// acceptAnswer's checks: status first, then the "ok" prefix. Any other refusal gets the generic
// text.
bool ServerCommClass::answered(bool ok, const HttpResponse& response) {
  if (ok) return true;
  if (response.status != 200)
    lastError_ = "HTTP status " + std::to_string(response.status);
  else if (response.body.compare(0, 2, "ok") != 0)
    lastError_ = "the answer does not begin with \"ok\"";
  else
    lastError_ = "the answer could not be read";
  return false;
}

bool ServerCommClass::ping(const char* baseUrl) {
  HttpResponse response;
  // The && makes the answer parsed only when the transfer itself succeeded. Otherwise lastError_
  // keeps the transport's message.
  return request("ping", baseUrl, {{"op", "hi"}, {"rv", "2"}}, response) &&
         answered(readPingAnswer(response), response);
}

bool ServerCommClass::QueryBuild(uint32_t serial, std::string& build, std::string& token,
                                 const char* baseUrl) {
  HttpResponse response;
  return request("QueryBuild", baseUrl, {{"op", "qu"}, {"sn", serialText(serial)}}, response) &&
         answered(readQueryBuildAnswer(response, build, token), response);
}

bool ServerCommClass::GetBuildList(uint32_t serial, BuildList& list, const char* baseUrl) {
  // Clearing the list first means a failed request leaves it empty rather than holding an earlier
  // result.
  list.clear();
  HttpResponse response;
  return request("GetBuildList", baseUrl, {{"op", "builds"}, {"sn", serialText(serial)}},
                 response) &&
         answered(readBuildListAnswer(response, list), response);
}

bool ServerCommClass::GetBuild(uint32_t serial, const std::string& token, const std::string& build,
                               std::string& payload, const char* baseUrl, bool noCal) {
  HttpResponse response;
  const HttpParams params{{"op", "bird"},
                          {"sn", serialText(serial)},
                          {"fw", token},
                          {"bld", build},
                          {"no_cal", noCal ? "true" : "false"}};
  return request("GetBuild", baseUrl, params, response) &&
         answered(readBuildAnswer(response, payload), response);
}

bool ServerCommClass::GetRecoveryInfo(const uint32_t chipId[4], uint32_t& serial, uint32_t& build,
                                      const char* baseUrl) {
  char fingerprint[64];
  // Writes four eight-digit hex words joined by a literal "%20". buildRequestUrl does no encoding,
  // so the server receives spaces in encoded form. The text is 41 characters, which fits the
  // 64-byte buffer.
  snprintf(fingerprint, sizeof fingerprint, "%08X%%20%08X%%20%08X%%20%08X", chipId[0], chipId[1],
           chipId[2], chipId[3]);
  HttpResponse response;
  return request("GetRecoveryInfo", baseUrl,
                 {{"op", "fix"}, {"fp", fingerprint}, {"brief", "true"}}, response) &&
         answered(readRecoveryAnswer(response, serial, build), response);
}

bool ServerCommClass::readPingAnswer(const HttpResponse& response) {
  if (response.status != 200) {
    debugLog(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(response.status),
             response.body.c_str());
    return false;
  }
  std::vector<std::string> lines;
  return acceptAnswer("ping", response, lines);
}

bool ServerCommClass::readQueryBuildAnswer(const HttpResponse& response, std::string& build,
                                           std::string& token) {
  std::vector<std::string> lines;
  if (!acceptAnswer("QueryBuild", response, lines)) return false;
  // Missing lines leave build and token as the caller passed them. The token is cut at any
  // carriage return still inside its line.
  if (lines.size() > 1) build = lines[1];
  if (lines.size() > 2) token = lines[2].substr(0, lines[2].find('\r'));
  return true;
}

bool ServerCommClass::readBuildListAnswer(const HttpResponse& response, BuildList& list) {
  list.clear();
  std::vector<std::string> lines;
  if (!acceptAnswer("GetBuildList", response, lines)) return false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Lines shorter than three characters are skipped as entries. A line without ';' becomes a
    // build with an empty version.
    if (line.size() < 3) continue;
    debugLog(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", line.c_str());
    const std::vector<std::string> fields = splitFields(line, ";\r", 2);
    if (fields.empty()) continue;
    const std::string& build = fields[0];
    const std::string version = fields.size() > 1 ? fields[1] : std::string();
    // emplace does not overwrite, so for a duplicate build the first entry in the answer is kept.
    list.emplace(build, version);
    debugLog(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", build.c_str(),
             version.c_str());
  }
  return true;
}

bool ServerCommClass::readBuildAnswer(const HttpResponse& response, std::string& payload) {
  std::vector<std::string> lines;
  if (!acceptAnswer("GetBuild", response, lines)) return false;
  payload.clear();
  // The payload is the second line only. An answer with just "ok" yields an empty payload and
  // still succeeds.
  if (lines.size() > 1) payload = lines[1];
  return true;
}

bool ServerCommClass::readRecoveryAnswer(const HttpResponse& response, uint32_t& serial,
                                         uint32_t& build) {
  std::vector<std::string> lines;
  if (!acceptAnswer("GetRecoveryInfo", response, lines)) return false;
  // The serial is read as hex. The build uses base 0, so a "0x" prefix means hex and a leading 0
  // means octal. Either value saturates at UINT32_MAX and stays unchanged when its line is
  // missing.
  if (lines.size() > 1) serial = leadingNumber(lines[1], 16);
  if (lines.size() > 2) build = leadingNumber(lines[2], 0);
  // Padding to three lines lets the trace below print lines[1] and lines[2] even when the answer
  // had fewer.
  lines.resize(3);
  debugLog(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", lines[0].c_str(),
           lines[1].c_str(), lines[2].c_str());
  return true;
}

bool ServerCommClass::_sortVersion(const BuildEntry& first, const BuildEntry& second) {
  Version a{}, b{};
  std::string reasonA, reasonB;
  const bool readA = readVersion(first.second, a, reasonA);
  const bool readB = readVersion(second.second, b, reasonB);
  if (!readA || !readB) {
    // Two texts that are not versions at all are simply not compared.
    if (hasThreeParts(first.second) || hasThreeParts(second.second))
      debugLog(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion",
               (readA ? reasonB : reasonA).c_str());
    // Readable versions come before unreadable ones; unreadable ones are all
    // equivalent, so a stable sort keeps them in build-text order.
    return readA && !readB;
  }
  // When both versions read, the result is the negation of aVersion_IsAtLeastCompare called with
  // second's parts before first's. Each part is passed as uint8_t.
  return !aVersion_IsAtLeastCompare(
      static_cast<uint8_t>(b.part[0]), static_cast<uint8_t>(b.part[1]),
      static_cast<uint8_t>(b.part[2]), static_cast<uint8_t>(a.part[0]),
      static_cast<uint8_t>(a.part[1]), static_cast<uint8_t>(a.part[2]));
}

std::vector<BuildEntry> ServerCommClass::sortBuildsByVersion(const BuildList& list) {
  std::vector<BuildEntry> sorted(list.begin(), list.end());
  // A stable sort keeps entries that compare equal in the map's build-text order, which is the tie
  // rule promised for equal and unreadable versions.
  std::stable_sort(sorted.begin(), sorted.end(), _sortVersion);
  return sorted;
}

std::optional<std::vector<uint8_t>> ServerCommClass::decodeBase64(const char* text, size_t length) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The reverse table is rebuilt on each call. Every byte outside the 64-character alphabet maps
  // to -1, including '='.
  int8_t reverse[256];
  std::fill(std::begin(reverse), std::end(reverse), static_cast<int8_t>(-1));
  for (int i = 0; i < 64; ++i) reverse[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);

  if (!text || length == 0 || length % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (text[length - 1] == '=') ++padding;
  // A second '=' is counted only when the last character is also '='. An '=' anywhere earlier
  // fails the alphabet check below, which is how misplaced padding is rejected.
  if (padding && text[length - 2] == '=') ++padding;
  for (size_t i = 0; i < length - padding; ++i)
    if (reverse[static_cast<uint8_t>(text[i])] < 0) return std::nullopt;

  // Each group of four characters yields three bytes, minus one per padding character. A
  // four-character text ending in "==" gives one byte.
  std::vector<uint8_t> bytes(length / 4 * 3 - padding);
  size_t out = 0;
  for (size_t group = 0; group < length; group += 4) {
    uint32_t bits = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[group + k];
      bits = (bits << 6) | (c == '=' ? 0u : static_cast<uint32_t>(reverse[static_cast<uint8_t>(c)]));
    }
    // Padding characters add zero bits, and the out < size check stops the padded group before it
    // writes bytes that do not exist.
    for (int shift = 16; shift >= 0 && out < bytes.size(); shift -= 8)
      bytes[out++] = static_cast<uint8_t>(bits >> shift);
  }
  return bytes;
}
