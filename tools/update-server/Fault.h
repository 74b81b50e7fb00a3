// The fault modes the server can answer with, for testing clients: chosen for
// the whole server (--fault) or per request by the path /fault/<spec>/cgi/u.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "Repository.h"

struct Fault {
  std::string mode;  // empty: none
  std::string op;    // empty: every op
  long delayMs = -1;

  // The pause of slow and stall, or their default.
  long delay(long defaultMs) const { return delayMs >= 0 ? delayMs : defaultMs; }
  // Answers with only half the body (cut, stall).
  bool truncates() const { return mode == "cut" || mode == "stall"; }
};

// <mode>[:<ms>][/<op>], or nothing for an unknown mode or a malformed spec.
std::optional<Fault> parseFault(const std::string& spec);

// Applies a fault to the answer of a request with these query parameters:
// replaces the answer (status500, notok) or damages a bird payload.
void applyFault(const Fault& fault, const std::map<std::string, std::string>& query, Answer& answer);

// Decodes the query part of a request target ("a=1&b=%20"); the first of
// repeated keys wins.
std::map<std::string, std::string> parseQuery(const std::string& query);
