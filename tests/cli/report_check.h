// The run's report (KSFLASH_REPORT) held against its JSON schema,
// packaging/ksflash-report.schema.json, by a validator of the keywords
// that schema uses; a schema with any other keyword fails, so that a
// keyword is never passed over unchecked.
#pragma once

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "cli/cli_harness.h"

namespace report {

using nlohmann::json;

// Walks a JSON value and a schema rule side by side and gathers each mismatch as a line of text.
// read() parses a report and hands it to problems(), which starts check() at the schema's root
// under the place "report"; check() calls itself for nested values and lengthens that place on the
// way down. The schema is loaded on first use and then shared, and references are resolved against
// it whatever rule is being checked. Complaints become test failures only in read(), so problems()
// can also serve a case that expects them.
inline const json& schema() {
    static const json loaded =
        json::parse(cli::read_file(std::string(KSFLASH_SOURCE_DIR) + "/packaging/ksflash-report.schema.json"));
    return loaded;
}

// A 5 counts as both "integer" and "number", but 5.0 is parsed as floating point and is only a
// "number". An unknown type name matches nothing, so check() reports the value instead of passing
// it.
inline bool has_type(const json& value, const std::string& type) {
    if (type == "object") return value.is_object();
    if (type == "array") return value.is_array();
    if (type == "string") return value.is_string();
    if (type == "integer") return value.is_number_integer();
    if (type == "number") return value.is_number();
    if (type == "boolean") return value.is_boolean();
    if (type == "null") return value.is_null();
    return false;
}

// Every way value breaks rule, one line each with its place.
inline void check(const json& value, const json& rule, const std::string& at, std::vector<std::string>* errors) {
    auto fail = [&](const std::string& why) { errors->push_back(at + ": " + why + " (" + value.dump() + ")"); };
    for (const auto& [keyword, arg] : rule.items()) {
        if (keyword == "$schema" || keyword == "$id" || keyword == "title" || keyword == "$defs") continue;
        if (keyword == "$ref") {
            const std::string prefix = "#/$defs/";
            const std::string ref = arg.get<std::string>();
            // The lookup comes before the use below because operator[] on a const json needs a key
            // that exists.
            if (ref.rfind(prefix, 0) != 0 || !schema()["$defs"].contains(ref.substr(prefix.size()))) {
                fail("unknown $ref " + ref);
                continue;
            }
            // The place stays the same, since the definition describes this very value; keywords
            // beside the reference are still checked.
            check(value, schema()["$defs"][ref.substr(prefix.size())], at, errors);
        } else if (keyword == "type") {
            bool any = false;
            // A single type name is wrapped in an array, so "string" and ["string", "null"] take
            // the same path.
            for (const json& t : arg.is_array() ? arg : json::array({arg})) any = any || has_type(value, t);
            if (!any) fail("not of type " + arg.dump());
        } else if (keyword == "const") {
            if (value != arg) fail("not " + arg.dump());
        } else if (keyword == "enum") {
            if (std::find(arg.begin(), arg.end(), value) == arg.end()) fail("not one of " + arg.dump());
        } else if (keyword == "pattern") {
            // The search accepts a match anywhere in the string, so a pattern that must cover all
            // of it needs its own ^ and $. Values of other types pass here and are left to "type".
            if (value.is_string() && !std::regex_search(value.get<std::string>(), std::regex(arg.get<std::string>())))
                fail("does not match " + arg.get<std::string>());
        } else if (keyword == "minimum" || keyword == "maximum") {
            if (!value.is_number()) continue;
            const bool below = value.get<double>() < arg.get<double>(), above = value.get<double>() > arg.get<double>();
            // Both limits are inclusive: with a minimum of 0, 0 passes and -1 fails.
            if (keyword == "minimum" ? below : above) fail(keyword + " " + arg.dump());
        } else if (keyword == "maxItems") {
            if (value.is_array() && value.size() > arg.get<size_t>()) fail("more than " + arg.dump() + " items");
        } else if (keyword == "items") {
            if (!value.is_array()) continue;
            for (size_t i = 0; i < value.size(); ++i) check(value[i], arg, at + "[" + std::to_string(i) + "]", errors);
        } else if (keyword == "required") {
            if (!value.is_object()) continue;
            for (const json& key : arg) {
                if (!value.contains(key.get<std::string>())) fail("no " + key.get<std::string>());
            }
        } else if (keyword == "properties") {
            if (!value.is_object()) continue;
            for (const auto& [key, inner] : arg.items()) {
                // An absent key is no complaint here; only "required" reports it.
                if (value.contains(key)) check(value[key], inner, at + "." + key, errors);
            }
        } else if (keyword == "additionalProperties") {
            if (!value.is_object() || arg != false) continue;
            for (const auto& [key, inner] : value.items()) {
                if (!rule["properties"].contains(key)) fail("unknown key " + key);
            }
        } else {
            fail("the schema's keyword " + keyword + " is not checked here");
        }
    }
}

// The schema's complaints about a report, none for one that passes.
inline std::vector<std::string> problems(const json& report) {
    std::vector<std::string> errors;
    check(report, schema(), "report", &errors);
    return errors;
}

// The report file in dir, parsed and held against the schema (a failure
// of the case for each complaint); null when there is none.
inline json read(const cli::fs::path& file) {
    if (!cli::fs::exists(file)) {
        ADD_FAILURE() << "no report " << file;
        return nullptr;
    }
    // The false turns off exceptions: bad JSON comes back as a discarded value and fails the case
    // with the file's text.
    const json report = json::parse(cli::read_file(file), nullptr, false);
    if (report.is_discarded()) {
        ADD_FAILURE() << file << " is no JSON: " << cli::read_file(file);
        return nullptr;
    }
    // These failures do not end the case, so every complaint is shown and the caller still gets
    // the report.
    for (const std::string& p : problems(report)) ADD_FAILURE() << p;
    return report;
}

}  // namespace report
