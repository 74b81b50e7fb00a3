/*
 * Makes text safe to print on a terminal. utf8Sequence decodes one strictly valid UTF-8 sequence
 * at a time; terminalText copies valid printable sequences and puts '?' in place of control
 * characters and invalid bytes.
 */
#include "updater/TerminalText.h"

#include <cstdint>

namespace {

// Length of the valid UTF-8 sequence at text[i] and its code point; 0 when
// the bytes there are not one (overlong forms, surrogates and values past
// U+10FFFF included).
size_t utf8Sequence(const std::string& text, size_t i, uint32_t* codePoint) {
  const auto byte = [&text](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  size_t length;
  uint32_t value;
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is invalid.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // E0 80 80 decodes to 0, which is below 0x800, so this overlong form is rejected.
  if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF))
    return 0;
  *codePoint = value;
  return length;
}

}  // namespace

std::string terminalText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t codePoint = 0;
    const size_t length = utf8Sequence(text, i, &codePoint);
    if (length == 0) {
      // One '?' is written per invalid byte and the scan restarts at the next byte, so a broken
      // three-byte sequence can give several '?'.
      out += '?';
      ++i;
      continue;
    }
    // C1 controls 0x80–0x9F can only appear here as decoded two-byte sequences, because raw bytes
    // in that range were already rejected.
    const bool control = codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
    if (control)
      out += '?';
    else
      out.append(text, i, length);
    i += length;
  }
  return out;
}
