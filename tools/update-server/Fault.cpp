/*
 * Parses fault specs of the form mode[:ms][/op], decodes request query strings, and applies a
 * chosen fault to an answer the repository has already produced. parseFault splits off the op
 * after the first slash, then the delay after the first colon, and checks what remains against a
 * fixed list of modes. applyFault either replaces the whole answer, or, for op=bird requests,
 * rewrites the base64 payload inside an "ok" answer.
 */
#include "Fault.h"

#include <cctype>

namespace {

bool knownMode(const std::string& mode) {
  static const char* const kModes[] = {"status500", "notok",     "slow",      "stall",  "cut",
                                       "badbase64", "badlength", "nopayload", "notbird"};
  for (const char* m : kModes)
    if (mode == m) return true;
  return false;
}

// Turns each %XX into one byte and keeps a % without two hex digits after it as is, so "a%2" stays
// "a%2"; '+' is not turned into a space.
std::string percentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Rewrites the payload of a bird answer the way the fault asks.
void rewritePayload(const std::string& mode, Answer& answer) {
  // Only a 200 answer starting "ok\n" carries a payload, so refusals pass through unchanged, as do
  // answers already replaced by status500 or notok.
  if (answer.status != 200 || answer.body.compare(0, 3, "ok\n") != 0) return;
  std::string payload = answer.body.substr(3);
  if (!payload.empty() && payload.back() == '\n') payload.pop_back();
  // '*' is outside the base64 alphabet; a 4-character payload gets it at index 2.
  if (mode == "badbase64" && !payload.empty()) payload[payload.size() / 2] = '*';
  if (mode == "badlength" && !payload.empty()) payload.pop_back();
  if (mode == "nopayload") payload.clear();
  if (mode == "notbird") payload = encodeBase64("This text is not a BIRD firmware file.\n");
  // The newline is put back only when a payload remains, so nopayload yields exactly "ok\n".
  answer.body = "ok\n" + payload + (payload.empty() ? "" : "\n");
}

}  // namespace

std::optional<Fault> parseFault(const std::string& spec) {
  Fault fault;
  std::string text = spec;
  const size_t slash = text.find('/');
  if (slash != std::string::npos) {
    fault.op = text.substr(slash + 1);
    text.resize(slash);
    if (fault.op.empty() || fault.op.find('/') != std::string::npos) return std::nullopt;
  }
  const size_t colon = text.find(':');
  if (colon != std::string::npos) {
    const std::string ms = text.substr(colon + 1);
    // At most seven digits keep stol in range; "slow:1500" gives 1500 ms, while "slow:" or
    // "slow:-1" is rejected.
    if (ms.empty() || ms.size() > 7 || ms.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    fault.delayMs = std::stol(ms);
    text.resize(colon);
  }
  if (!knownMode(text)) return std::nullopt;
  fault.mode = text;
  return fault;
}

void applyFault(const Fault& fault, const std::map<std::string, std::string>& query, Answer& answer) {
  if (fault.mode == "status500") answer = {500, "internal error\n"};
  if (fault.mode == "notok") answer = {200, "error: refused on purpose\n"};
  const auto op = query.find("op");
  if (op != query.end() && op->second == "bird") rewritePayload(fault.mode, answer);
}

std::map<std::string, std::string> parseQuery(const std::string& query) {
  std::map<std::string, std::string> params;
  size_t start = 0;
  while (start < query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    // A pair without '=' maps its key to an empty value, and empty pairs from "&&" are skipped.
    const size_t eq = pair.find('=');
    if (!pair.empty())
      params.emplace(percentDecode(pair.substr(0, eq)),
                     eq == std::string::npos ? std::string() : percentDecode(pair.substr(eq + 1)));
    start = end + 1;
  }
  return params;
}
