// What Updater --json printed on standard output: the documents, and their
// check against the schemas in updater/schemas (by the Debian-packaged
// validator, python3-jsonschema, through tests/lib/validate_documents.py).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cltest {

// The documents of the output in order; throws nlohmann::json::parse_error
// when anything else is in it.
std::vector<nlohmann::ordered_json> jsonDocuments(const std::string& output);

// Empty when the output is one or more documents and each is valid against the
// schema its "command" names; else the validator's lines.
std::string schemaProblems(const std::string& output);

}  // namespace cltest
