// Build numbers as the store and the server write them.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

// Leading decimal digits (white space before them allowed, anything after them
// ignored) that fit 32 bits.
inline bool readBuildNumber(const std::string& text, uint32_t& build) {
  const char* begin = text.c_str();
  while (*begin == ' ' || *begin == '\t') ++begin;
  if (*begin < '0' || *begin > '9') return false;
  errno = 0;
  const unsigned long long value = strtoull(begin, nullptr, 10);
  if (errno == ERANGE || value > UINT32_MAX) return false;
  build = static_cast<uint32_t>(value);
  return true;
}
