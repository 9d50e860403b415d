// docs/orlctl-output.schema.json against what orlctl prints: every command's --json object,
// checked by a small validator of the schema's keywords (type, enum, const, properties, required,
// additionalProperties, items, min/maxProperties, pattern, $ref, allOf, anyOf, oneOf).
#include "support/RunProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using orl::test::runProcess;

// Walks a value and its schema together, keyword by keyword, and reports the first mismatch as a
// path and a reason. A keyword that the private check does not look up has no effect, so a schema
// that starts using another one needs a branch there too.
class Validator {
  public:
    // The whole schema is kept, not just one definition, because a $ref found at any depth is
    // looked up from the root again.
    explicit Validator(json schema) : _root(std::move(schema)) {}

    // The first reason `value` does not match the definition `name`, or empty when it does.
    std::string check(const json &value, const std::string &name) const {
        // at() throws for a name that is not under $defs, so a mistyped definition in a test table
        // fails the test instead of counting as a match.
        return check(value, _root.at("$defs").at(name), "$");
    }

  private:
    static bool hasType(const json &value, const std::string &type) {
        if (type == "object") return value.is_object();
        if (type == "array") return value.is_array();
        if (type == "string") return value.is_string();
        // Signed and unsigned integers both count. A number written 2.0 is stored as floating
        // point and passes only as "number".
        if (type == "integer") return value.is_number_integer();
        if (type == "number") return value.is_number();
        if (type == "boolean") return value.is_boolean();
        if (type == "null") return value.is_null();
        // A type name not listed above matches no value, so the check reports a mismatch.
        return false;
    }

    // `at` is the path to `value` and grows with each step down: "$", then "$.error", then
    // "$.error.code"; array elements add "[0]". An empty result means a match at every level, and
    // callers pass the first non-empty one straight up.
    std::string check(const json &value, const json &schema, const std::string &at) const {
        if (schema.contains("$ref")) {
            const std::string ref = schema["$ref"];
            const std::string prefix = "#/$defs/";
            // rfind with position 0 tests only the start of the string. "#/$defs/item" loses its
            // 8-character prefix and looks up "item"; any other form of reference is reported
            // rather than skipped.
            if (ref.rfind(prefix, 0) != 0) return at + ": unsupported $ref " + ref;
            // A matching reference does not end the check: keywords that stand beside $ref apply
            // as well.
            if (auto why = check(value, _root.at("$defs").at(ref.substr(prefix.size())), at); !why.empty())
                return why;
        }
        if (schema.contains("allOf"))
            for (const auto &part : schema["allOf"])
                if (auto why = check(value, part, at); !why.empty()) return why;
        // Every alternative is tried and counted, since oneOf must notice a second match. The
        // alternatives' own reasons are dropped; only the count is reported. With two matches
        // anyOf passes, while oneOf gives "$: oneOf matched 2".
        for (const char *key : {"anyOf", "oneOf"}) {
            if (!schema.contains(key)) continue;
            int matched = 0;
            for (const auto &part : schema[key])
                matched += check(value, part, at).empty();
            if (matched == 0 || (std::string(key) == "oneOf" && matched > 1))
                return at + ": " + key + " matched " + std::to_string(matched);
        }
        if (schema.contains("type")) {
            bool ok = false;
            // A list of types accepts the value if one of them fits, as ["string", "null"] does
            // for a string that may be null.
            if (schema["type"].is_array()) {
                for (const auto &type : schema["type"])
                    ok = ok || hasType(value, type);
            } else {
                ok = hasType(value, schema["type"]);
            }
            if (!ok) return at + ": not of type " + schema["type"].dump();
        }
        // json equality compares numbers by value, so 2 equals 2.0 here and in the enum search
        // below.
        if (schema.contains("const") && value != schema["const"])
            return at + ": not " + schema["const"].dump();
        if (schema.contains("enum") &&
            std::find(schema["enum"].begin(), schema["enum"].end(), value) == schema["enum"].end())
            return at + ": " + value.dump() + " not in " + schema["enum"].dump();
        // regex_search is satisfied by a match anywhere in the string, so a pattern meant for the
        // whole string needs ^ and $. Values that are not strings skip the keyword.
        if (schema.contains("pattern") && value.is_string() &&
            !std::regex_search(value.get<std::string>(), std::regex(schema["pattern"].get<std::string>())))
            return at + ": does not match " + schema["pattern"].get<std::string>();
        // The object keywords say nothing about other kinds of value: an array passes this block
        // untouched, and only "type" can refuse it.
        if (value.is_object()) {
            if (schema.contains("required"))
                for (const auto &key : schema["required"])
                    if (!value.contains(key)) return at + ": no " + key.get<std::string>();
            if (schema.contains("minProperties") && value.size() < schema["minProperties"].get<size_t>())
                return at + ": too few members";
            if (schema.contains("maxProperties") && value.size() > schema["maxProperties"].get<size_t>())
                return at + ": too many members";
            // Without "properties" this is an empty object, and every member is then treated as an
            // additional one.
            const json properties = schema.value("properties", json::object());
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (properties.contains(it.key())) {
                    if (auto why = check(it.value(), properties[it.key()], at + "." + it.key()); !why.empty())
                        return why;
                } else if (schema.contains("additionalProperties")) {
                    // Only the "properties" of this same schema object count as known. Members
                    // described through a $ref or allOf beside it are still additional here, and
                    // false refuses them.
                    const json &extra = schema["additionalProperties"];
                    if (extra.is_boolean() && !extra.get<bool>()) return at + ": unexpected " + it.key();
                    if (extra.is_object())
                        if (auto why = check(it.value(), extra, at + "." + it.key()); !why.empty())
                            return why;
                }
            }
        }
        // An empty array has no element to check and passes, whatever "items" asks for.
        if (value.is_array() && schema.contains("items"))
            for (size_t i = 0; i < value.size(); ++i)
                if (auto why = check(value[i], schema["items"], at + "[" + std::to_string(i) + "]");
                    !why.empty())
                    return why;
        return {};
    }

    json _root;
};

// ORL_SOURCE_DIR is a string literal joined to the path at compile time. If the file cannot be
// opened or parsed, parse throws and the test fails.
json loadSchema() {
    std::ifstream in(ORL_SOURCE_DIR "/docs/orlctl-output.schema.json");
    return json::parse(in);
}

// The validator itself tells documents that do not match apart.
TEST(OrlctlOutputSchema, TheValidatorRefusesWhatDoesNotMatch) {
    const Validator schema(loadSchema());
    // Near misses stand beside documents that match, so a validator that refused everything would
    // fail too: "failure" passes with code 2, but not with an extra member or with code "2". Empty
    // containers are spelled json::array() and json::object() because bare braces would make a
    // null.
    const struct {
        const char *definition;
        json value;
        bool matches;
    } cases[] = {
        {"failure", {{"error", {{"domain", "POSIX"}, {"code", 2}, {"description", "x"}}}}, true},
        {"failure",
         {{"error", {{"domain", "POSIX"}, {"code", 2}, {"description", "x"}, {"extra", 1}}}},
         false},
        {"failure", {{"error", {{"domain", "POSIX"}, {"code", "2"}, {"description", "x"}}}}, false},
        {"archiveList", json::array(), false},
        {"archiveList", {{"archived", json::array()}}, true},
        {"path", json::object(), false},
        {"resolve", {{"path", "/a"}, {"container", "/b"}, {"outside", "/c"}}, false},
        {"item", {{"action", "move"}, {"result", "maybe"}}, false},
        {"open",
         {{"containerPath", "/c"},
          {"dataPath", "/c/Data"},
          {"version", 2},
          {"currentVersion", 2},
          {"hasLatestSchema", true},
          {"legacy", false},
          {"aclCount", 1}},
         false},
        {"bookmarkCreate", {{"path", "/a"}, {"data", "not base64!"}}, false},
    };
    // Only whether a reason came back is compared, so the wording of the reasons can change
    // freely.
    for (const auto &c : cases)
        EXPECT_EQ(schema.check(c.value, c.definition).empty(), c.matches)
            << c.definition << " " << c.value.dump();
}

// What every command prints under --json, on a home with a container, a signed bundle, a trust
// store and an archived file, matches its definition.
TEST(OrlctlOutputSchema, EveryCommandsObjectMatchesItsDefinition) {
    const Validator schema(loadSchema());
    orl::test::TempDir tmp;
    const std::string home = tmp.mkdir("home");
    tmp.write("home/Library/Preferences/com.example.T.plist", "prefs");
    const std::string document = tmp.write("home/Documents/d.txt", "d");
    // Configuration, state and HOME all point into the temporary folder, keeping the commands'
    // trust store and other files apart from those of whoever runs the tests.
    const std::map<std::string, std::optional<std::string>> env{
        {"XDG_CONFIG_HOME", tmp.sub("config")}, {"XDG_STATE_HOME", tmp.sub("state")}, {"HOME", home}};
    const std::string app = tmp.sub("T.app"), key = tmp.sub("k.key"),
                      container = home + "/Library/Containers/com.example.T";
    // Takes its arguments by value because it puts the global options in front of them; the tables
    // below list just the command itself.
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--home", home, "--json"});
        return runProcess(ORLCTL_PATH, args, env);
    };
    // The order matters, as later commands use what earlier ones left: keygen writes the key that
    // signs the bundle, unlink comes before the archive commands for d.txt, -o writes the bookmark
    // that is resolved next, and export comes before reset and import. Insert a new command where
    // its inputs exist, and before the final remove if it needs the container.
    const struct {
        const char *definition;
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {"bundleKeygen", {"bundle", "keygen", key}, 0},
        {"bundleShow",
         {"bundle", "create", app, "--bundle-id", "com.example.T", "--sandboxed", "--key", key},
         0},
        {"trustAdd", {"trust", "add", key + ".pub", "--identifiers", "com.example.*"}, 0},
        {"trustList", {"trust", "list"}, 0},
        {"autosaveAdd", {"autosave", "add", "com.example.T", document}, 0},
        {"migrationPlan", {"migration", "plan", "--app", app}, 0},
        {"create", {"create", "--app", app}, 0},
        {"create", {"create", "--app", app}, 0}, // exists already
        {"info", {"info", app}, 0},
        {"info", {"info", "com.example.T"}, 0},
        {"open", {"open", "--app", app, "--upgrade"}, 0},
        {"upgrade", {"upgrade", "com.example.T"}, 0},
        {"path", {"path", "com.example.T"}, 0},
        {"resolve", {"resolve", "${documents}/x", "--signing-id", "com.example.T"}, 0},
        {"perform", {"perform", "--signing-id", "com.example.T", "unlink", "~/Documents/d.txt"}, 0},
        {"archiveList", {"archive", "list", "com.example.T", "Documents/d.txt"}, 0},
        {"archiveRestore", {"archive", "restore", "com.example.T", "Documents/d.txt"}, 0},
        {"unsharePreference", {"unshare-preference", "--app", app, "com.example.T"}, 0},
        {"diagnose", {"diagnose", container + "/Data", "--write", container + "/Data/new"}, 0},
        {"repair", {"repair", container + "/Data"}, 0},
        {"groupInfo", {"group", "info", "group.com.example", "--create"}, 0},
        {"bookmarkCreate", {"bookmark", "create", key}, 0},
        {"bookmarkCreate", {"bookmark", "create", key, "-o", tmp.sub("k.bookmark")}, 0},
        {"bookmarkResolve", {"bookmark", "resolve", tmp.sub("k.bookmark")}, 0},
        {"checkBundleId", {"check-bundle-id", "com.example.T"}, 0},
        {"schema", {"schema"}, 0},
        {"script", {"script", "--from", "1"}, 0},
        {"bundleShow", {"bundle", "show", app}, 0},
        {"stressRegistry", {"stress", "registry", "--threads", "2", "--keys", "2", "--seconds", "0.05"}, 0},
        {"version", {"--version"}, 0},
        {"help", {"help", "archive"}, 0},
        {"help", {"trust", "list", "--help"}, 0},
        {"failure", {"info", "com.example.Missing"}, 3},
        {"failure", {"manifest", "check", tmp.sub("missing.plist")}, 1},
        {"failure", {"archive", "show", "com.example.T"}, 2},
        {"list", {"list", "--size"}, 0},
        {"info", {"info", "com.example.T", "--size"}, 0},
        {"archiveListAll", {"archive", "list", "com.example.T"}, 0},
        {"archivePrune", {"archive", "prune", "com.example.T"}, 0},
        {"snapshotSave", {"snapshot", "save", "com.example.T"}, 0},
        {"snapshotList", {"snapshot", "list"}, 0},
        {"export", {"export", "com.example.T", tmp.sub("e.tar.zst")}, 0},
        {"reset", {"reset", "com.example.T"}, 0},
        {"import", {"import", tmp.sub("e.tar.zst"), "--replace"}, 0},
        {"remove", {"remove", "com.example.T"}, 0},
    };
    for (const auto &c : cases) {
        auto r = run(c.args);
        std::string shown;
        for (const auto &arg : c.args)
            shown += arg + " ";
        EXPECT_EQ(r.exitCode, c.exitCode) << shown << r.err;
        // With exceptions turned off, bad JSON gives a discarded value, so the message can show
        // the command and its raw output.
        const json out = json::parse(r.out, nullptr, false);
        // Stops the whole test, unlike the EXPECT checks, because there is nothing to validate and
        // later commands may depend on this one.
        ASSERT_FALSE(out.is_discarded()) << shown << ": " << r.out;
        EXPECT_EQ(schema.check(out, c.definition), "") << shown << ": " << r.out;
        // The first newline must also be the last character: in "{}\n" both positions are 2. Empty
        // output would compare equal too, as npos is size_t's 0 - 1, but the parse above has
        // already stopped it.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << shown << ": one line";
    }
    // The trust store's entry goes again.
    const json listed = json::parse(run({"trust", "list"}).out);
    // Run outside the table because the fingerprint belongs to a key generated during this test
    // and is known only from the listing.
    auto removed = run({"trust", "remove", listed["entries"][0]["fingerprint"].get<std::string>()});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(schema.check(json::parse(removed.out), "trustRemove"), "") << removed.out;
}

} // namespace
