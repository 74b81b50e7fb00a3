/*
 * Converts firmware versions between text and numbers: parse reads three dot-separated numbers
 * after leading white space, text writes them back, and fromPacked splits a device's packed value
 * with the aVersion helpers.
 */
#include "updater/FirmwareVersion.h"

#include <cctype>

#include "aVersion.h"

namespace {

// Decimal digits at *at (at least one, value below 2^16); leading zeros allowed.
bool number(const std::string& text, size_t* at, unsigned* out) {
  size_t i = *at;
  unsigned long v = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    v = v * 10 + static_cast<unsigned long>(text[i] - '0');
    // Checked after each digit, so a long run of digits cannot overflow; 65535 passes, 65536
    // fails.
    if (v > 0xFFFF) return false;
    ++i;
  }
  if (i == *at) return false;
  *at = i;
  *out = static_cast<unsigned>(v);
  return true;
}

}  // namespace

std::string FirmwareVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

bool FirmwareVersion::parse(const std::string& text, FirmwareVersion* out) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  FirmwareVersion v;
  // On any failure out is left untouched; e.g. "2.12" fails after the minor because no second dot
  // follows.
  if (!number(text, &at, &v.major) || at >= text.size() || text[at++] != '.') return false;
  if (!number(text, &at, &v.minor) || at >= text.size() || text[at++] != '.') return false;
  if (!number(text, &at, &v.patch)) return false;
  // Whatever follows the patch ("-rc1", " beta") names a variant of the same version.
  *out = v;
  return true;
}

FirmwareVersion FirmwareVersion::fromPacked(uint32_t packed) {
  FirmwareVersion v;
  v.major = aVersion_ParseMajor(packed);
  v.minor = aVersion_ParseMinor(packed);
  v.patch = aVersion_ParsePatch(packed);
  return v;
}
