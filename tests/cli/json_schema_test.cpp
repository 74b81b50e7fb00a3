// The schemas of the --json documents (updater/schemas): a field has one type
// across every command, null aside (it stands for a fact that is absent), so
// that a script reads "build" or "serial" the same way wherever it finds it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "TestSupport.h"

namespace {

using json = nlohmann::json;

std::string typeOfValue(const json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number_integer()) return "integer";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  return value.is_array() ? "array" : "object";
}

// The types a subschema allows, through local references, enums, consts and
// alternatives.
std::set<std::string> typesOf(const json& schema, const json& root) {
  std::set<std::string> types;
  if (!schema.is_object()) return types;
  if (schema.contains("$ref")) {
    const std::string ref = schema["$ref"];
    if (ref.rfind("#/", 0) == 0) types = typesOf(root.at(json::json_pointer(ref.substr(1))), root);
  }
  if (schema.contains("type")) {
    if (schema["type"].is_string())
      types.insert(schema["type"].get<std::string>());
    else
      for (const json& t : schema["type"]) types.insert(t.get<std::string>());
  }
  if (schema.contains("enum"))
    for (const json& v : schema["enum"]) types.insert(typeOfValue(v));
  if (schema.contains("const")) types.insert(typeOfValue(schema["const"]));
  for (const char* alternatives : {"anyOf", "oneOf"})
    if (schema.contains(alternatives))
      for (const json& s : schema[alternatives]) {
        const std::set<std::string> more = typesOf(s, root);
        types.insert(more.begin(), more.end());
      }
  return types;
}

// Every property of every object the schema describes, at any depth.
void collect(const json& node, const json& root, const std::string& file,
             std::map<std::string, std::map<std::string, std::set<std::string>>>& fields) {
  if (node.is_array()) {
    for (const json& item : node) collect(item, root, file, fields);
    return;
  }
  if (!node.is_object()) return;
  if (node.contains("properties") && node["properties"].is_object()) {
    for (const auto& [name, sub] : node["properties"].items()) {
      std::set<std::string> types = typesOf(sub, root);
      types.erase("null");
      if (!types.empty()) fields[name][file].insert(types.begin(), types.end());
    }
  }
  for (const auto& [key, value] : node.items()) collect(value, root, file, fields);
}

TEST(JsonSchemas, OneTypePerFieldAcrossCommands) {
  std::map<std::string, std::map<std::string, std::set<std::string>>> fields;  // name -> file -> types
  for (const auto& entry : std::filesystem::directory_iterator(cltest::sourcePath("updater/schemas"))) {
    const std::string name = entry.path().filename();
    SCOPED_TRACE(name);
    json schema;
    ASSERT_NO_THROW(schema = json::parse(std::ifstream(entry.path()))) << "not JSON";
    EXPECT_EQ(schema.value("$schema", ""), "https://json-schema.org/draft/2020-12/schema");
    collect(schema, schema, name, fields);
  }
  for (const auto& [field, byFile] : fields) {
    std::set<std::set<std::string>> kinds;
    std::string where;
    for (const auto& [file, types] : byFile) {
      kinds.insert(types);
      where += " " + file + ":";
      for (const std::string& t : types) where += t + ",";
    }
    EXPECT_EQ(kinds.size(), 1u) << "\"" << field << "\" has several types:" << where;
  }
  // The fields scripts rely on most, with the type they have everywhere.
  for (const auto& [field, type] : std::map<std::string, std::string>{
           {"build", "integer"}, {"serial", "string"}, {"error", "string"}, {"transport", "string"}}) {
    ASSERT_FALSE(fields[field].empty()) << field;
    EXPECT_EQ(fields[field].begin()->second, std::set<std::string>{type}) << field;
  }
}

}  // namespace
