/*
 * Splits Updater's standard output into JSON documents and checks them against the schemas by
 * running an external Python validator over the same text.
 */
#include "JsonDocuments.h"

#include <sstream>

#include "TestSupport.h"

namespace cltest {

std::vector<nlohmann::ordered_json> jsonDocuments(const std::string& output) {
  std::vector<nlohmann::ordered_json> documents;
  std::istringstream in(output);
  // Whitespace is skipped first, so trailing blanks add no document and empty output gives an
  // empty vector.
  while (in >> std::ws, in.peek() != std::char_traits<char>::eof()) {
    nlohmann::ordered_json document;
    in >> document;
    documents.push_back(std::move(document));
  }
  return documents;
}

std::string schemaProblems(const std::string& output) {
  RunOptions options;
  options.input = output;
  const RunResult r = runProgram(
      "/usr/bin/python3", {sourcePath("tests/lib/validate_documents.py"), sourcePath("updater/schemas")}, options);
  // Exit status 0 is taken as valid.
  if (r.status == 0) return std::string();
  return r.out + r.err + "(validator exit status " + std::to_string(r.status) + ")";
}

}  // namespace cltest
