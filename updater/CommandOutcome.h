// What -N, -G, -U and a recovery ended with, kept by the command as it goes so
// that --json can print it as one document: the facts of the text output, each
// in a field of its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// -N: the chip's four fingerprint words and which boot loader gave them.
struct FingerprintOutcome {
  std::string serialPort;
  bool ok = false;
  std::string chip;  // "NXP" or "i.MX"; empty when no fingerprint was read
  std::array<uint32_t, 4> words{};
  std::vector<std::string> errors;  // the error lines the command printed
};

// -G: the build stored, and where.
struct DownloadOutcome {
  uint32_t serial = 0;
  std::optional<uint32_t> requestedBuild;  // none: the latest
  uint32_t build = 0;                      // 0: nothing stored
  std::string file;                        // full path of the stored BIRD file
  uint64_t size = 0;
  std::string date;  // LAST_DOWNLOAD_DATE as recorded
  std::vector<std::string> errors;
};

// -U over a device's own link.
struct UpdateOutcome {
  uint32_t serial = 0;
  uint32_t routerSerial = 0;
  std::string transport;          // how the device was reached; empty before
  std::string file;               // the BIRD file installed; empty before one was loaded
  std::optional<uint32_t> build;  // the build installed; none with -f
  std::string phase = "none";     // how far the transfer went ("none": nothing sent)
  bool installed = false;         // firmware was written
  std::optional<uint32_t> versionBefore, buildBefore, versionAfter, buildAfter;  // packed versions
  std::string result = "FAILED";  // "OK", "FAILED", or "STOPPED" (Ctrl-C between blocks)
  std::string verdict;            // the failure's closing line
  double seconds = 0;
  std::vector<std::string> errors;
};

// -U -t RECOVER.
struct RecoveryOutcome {
  std::string serialPort;
  std::string chip;  // as in FingerprintOutcome
  std::optional<std::array<uint32_t, 4>> fingerprint;
  std::optional<uint32_t> serial;  // the device, as the server (or -d) names it
  std::optional<uint32_t> build;
  std::string file;
  std::string result = "FAILED";  // "OK" or "FAILED"
  double seconds = 0;
  std::vector<std::string> errors;
};
