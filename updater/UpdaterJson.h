// --json: commands print one JSON document on standard output (scripts and
// inventory tools read it), with the fields of their human output.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

using JsonDocument = nlohmann::ordered_json;

// Writes the document and a line break to standard output. Texts from devices,
// files and servers may hold any bytes: what is not UTF-8 becomes U+FFFD.
void printJson(const JsonDocument& document);

// A serial number or checksum as the human output writes it: 8 uppercase
// hexadecimal digits.
std::string hex8Text(uint32_t serial);

// "USB", "TCPIP", or for 0 (both searched, USB first) "USB+TCPIP".
std::string searchedTransportName(int32_t transport);

struct FingerprintOutcome;
struct DownloadOutcome;
struct UpdateOutcome;
struct RecoveryOutcome;

// The documents of -N, -G, -U and -U -t RECOVER.
JsonDocument fingerprintJson(const FingerprintOutcome& outcome);
JsonDocument downloadJson(const DownloadOutcome& outcome);
JsonDocument updateJson(const UpdateOutcome& outcome);
JsonDocument recoveryJson(const RecoveryOutcome& outcome);
