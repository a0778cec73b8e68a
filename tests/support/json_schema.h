/*
 * Checks a parsed JSON document against a schema held as nlohmann::json by walking both trees
 * together. Problems starts a recursive Check at the path "$", and each nested key or element
 * extends that path (".key", "[i]"), so each problem line points at the value it concerns.
 * Problems are collected rather than stopping at the first, except that a type mismatch ends the
 * checks on that one value. The only state is the schema, so one instance can check any number of
 * documents.
 */
#pragma once
// A small JSON Schema validator for the tests (header only, over
// nlohmann::json): the keywords the schemas in docs/schemas use - type (one
// or a list), enum, const, required, properties, additionalProperties
// (false), items, pattern, minimum, maximum. A keyword it does not know fails
// the validation, so a schema can never quietly check less than it says.

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bbflash::testing {

class JsonSchema {
 public:
  explicit JsonSchema(nlohmann::json schema) : schema_(std::move(schema)) {}

  // nlohmann::json::parse throws on text that is not valid JSON, so a broken schema file fails the
  // test at load time.
  static JsonSchema FromFile(const std::string& path) {
    std::ifstream in(path);
    return JsonSchema(nlohmann::json::parse(in));
  }

  [[nodiscard]] const nlohmann::json& schema() const { return schema_; }

  // Every way `doc` breaks the schema, each as "PATH: what"; empty when it fits.
  [[nodiscard]] std::vector<std::string> Problems(const nlohmann::json& doc) const {
    std::vector<std::string> out;
    Check(schema_, doc, "$", out);
    return out;
  }

 private:
  // "integer" accepts only numbers stored as integers, so 3.0 parsed as a float fails it while
  // "number" accepts it; an unknown type name matches nothing and so fails the type check.
  static bool HasType(const nlohmann::json& v, const std::string& t) {
    if (t == "object") return v.is_object();
    if (t == "array") return v.is_array();
    if (t == "string") return v.is_string();
    if (t == "integer") return v.is_number_integer();
    if (t == "number") return v.is_number();
    if (t == "boolean") return v.is_boolean();
    if (t == "null") return v.is_null();
    return false;
  }

  static void Check(const nlohmann::json& s, const nlohmann::json& v, const std::string& at,
                    std::vector<std::string>& out) {
    // Keywords Check acts on or accepts as annotations; any other key in a schema node is reported
    // at that node's path, e.g. {"minLength": 1} under "$.name" gives "$.name: schema keyword
    // minLength unknown to the validator".
    static const std::vector<std::string> Known = {"$schema", "$id", "title", "description", "type", "enum",
                                                   "const", "required", "properties", "additionalProperties",
                                                   "items", "pattern", "minimum", "maximum"};
    for (const auto& [key, value] : s.items()) {
      if (std::find(Known.begin(), Known.end(), key) == Known.end()) out.push_back(at + ": schema keyword " + key + " unknown to the validator");
    }
    if (s.contains("type")) {
      bool ok = false;
      // A single name is tested directly; a list passes when any entry matches. For a non-list the
      // loop runs over an empty array and adds nothing.
      if (s["type"].is_string()) ok = HasType(v, s["type"]);
      for (const auto& t : s["type"].is_array() ? s["type"] : nlohmann::json::array()) ok = ok || HasType(v, t);
      if (!ok) {
        out.push_back(at + ": " + v.dump() + " is not of type " + s["type"].dump());
        // Skipping the remaining keywords keeps a wrongly typed value to one line instead of also
        // producing enum, const or nested complaints about it.
        return;
      }
    }
    if (s.contains("enum")) {
      bool ok = false;
      for (const auto& e : s["enum"]) ok = ok || e == v;
      if (!ok) out.push_back(at + ": " + v.dump() + " is none of " + s["enum"].dump());
    }
    if (s.contains("const") && s["const"] != v) out.push_back(at + ": " + v.dump() + " is not " + s["const"].dump());
    // regex_search matches anywhere in the string unless the pattern is anchored with ^ and $.
    // Non-strings skip the pattern, and the regex is compiled again on every check.
    if (s.contains("pattern") && v.is_string() &&
        !std::regex_search(v.get<std::string>(), std::regex(s["pattern"].get<std::string>()))) {
      out.push_back(at + ": " + v.dump() + " does not match " + s["pattern"].get<std::string>());
    }
    // Bounds are inclusive and compared as doubles, and non-numbers skip them: with minimum 0, the
    // value 0 passes and -1 gives "... is below 0".
    if (s.contains("minimum") && v.is_number() && v.get<double>() < s["minimum"].get<double>()) {
      out.push_back(at + ": " + v.dump() + " is below " + s["minimum"].dump());
    }
    if (s.contains("maximum") && v.is_number() && v.get<double>() > s["maximum"].get<double>()) {
      out.push_back(at + ": " + v.dump() + " is above " + s["maximum"].dump());
    }
    if (v.is_object()) {
      // Required keys are checked only on objects, with an absent list meaning none; keys named in
      // properties but missing from the document are not checked.
      for (const auto& r : s.value("required", nlohmann::json::array())) {
        if (!v.contains(r.get<std::string>())) out.push_back(at + ": the key " + r.get<std::string>() + " is missing");
      }
      const nlohmann::json props = s.value("properties", nlohmann::json::object());
      for (const auto& [key, value] : v.items()) {
        if (props.contains(key)) {
          Check(props[key], value, at + "." + key, out);
        } else if (s.contains("additionalProperties") && s["additionalProperties"] == false) {
          out.push_back(at + ": the key " + key + " is not in the schema");
        }
      }
    }
    // One schema is applied to every element, with paths such as "$.list[0]"; an empty array
    // passes whatever items says.
    if (v.is_array() && s.contains("items")) {
      for (std::size_t i = 0; i < v.size(); ++i) Check(s["items"], v[i], at + "[" + std::to_string(i) + "]", out);
    }
  }

  nlohmann::json schema_;
};

}  // namespace bbflash::testing
