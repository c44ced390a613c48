/*
 * Checks the printed text and JSON, the redaction of secrets, the layer description and the schema
 * lookup. Most cases build a small tree, pass it through the real config::Merge with FileEffective
 * so that origins are filled in as for a single file, and compare the output of Show or the rows
 * of Values. The local ShowText and ShowJSON wrap Show with a string writer, and Secrets supplies
 * one tree shared by the redaction cases.
 */
#include "core/configcmd/effective.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config/settings_schema.hpp"
#include "core/configcmd/testing.hpp"

namespace qob::core::configcmd {
namespace {

using config::SettingsSchema;
using ::testing::HasSubstr;
using ::testing::Not;

// The one layer uses the path as both name and file, so the path is what appears as the source of
// each merged leaf. Changes made to Merged afterwards do not reach Origins.
Effective FileEffective(config::Map tree, const std::string& path = "/etc/app.yaml") {
  config::Merged merged = config::Merge({{path, std::move(tree)}});
  return {"qob", {{path, path, "system-directory", true}}, merged.Tree, merged.Origins, {}};
}

// With the default null used function every row counts as used, so no "not used by" note appears.
std::string ShowText(const Effective& e, const UsedFunc& used = nullptr, bool secrets = false) {
  base::StringWriter w;
  // Show returns an error that tests false on success, so a failed write or encoding fails the
  // calling test here.
  EXPECT_FALSE(Show(e, w, used, /*json=*/false, secrets));
  return w.str();
}

std::string ShowJSON(const Effective& e, const UsedFunc& used = nullptr, bool secrets = false) {
  base::StringWriter w;
  EXPECT_FALSE(Show(e, w, used, /*json=*/true, secrets));
  return w.str();
}

TEST(Show, TextHasSectionsAndPaddedNotes) {
  // One leaf at the top level and one in a section: both notes must start in the same column,
  // although the second line is indented by two spaces.
  Effective e = FileEffective(config::Map{{"a", 1}, {"b", config::Map{{"c", true}}}});
  EXPECT_EQ(ShowText(e),
            "# qob: effective configuration\n"
            "# layers, lowest priority first: /etc/app.yaml\n"
            "a: 1                                        # /etc/app.yaml\n"
            "b:\n"
            "  c: true                                   # /etc/app.yaml\n");
}

TEST(Show, SectionsAreHeadedAgainAfterARowOutsideThem) {
  // Rows arrive as s.t.u, s.t.v, s.w, z. Going from s.t.v to s.w leaves "t" without printing "s" a
  // second time, and z closes both sections. The value "<&>" also shows that these characters are
  // not escaped.
  Effective e = FileEffective(config::Map{
      {"s", config::Map{{"t", config::Map{{"u", 1}, {"v", 2}}}, {"w", 3}}}, {"z", "<&>"}});
  EXPECT_EQ(ShowText(e),
            "# qob: effective configuration\n"
            "# layers, lowest priority first: /etc/app.yaml\n"
            "s:\n"
            "  t:\n"
            "    u: 1                                    # /etc/app.yaml\n"
            "    v: 2                                    # /etc/app.yaml\n"
            "  w: 3                                      # /etc/app.yaml\n"
            "z: \"<&>\"                                    # /etc/app.yaml\n");
}

TEST(Show, ALongLineGetsOneSpaceBeforeItsNote) {
  // The line is 47 characters wide: 5 for the key, colon and space, 40 for the value and 2 for its
  // quotes. That is past column 44, so the padding falls back to a single space.
  const std::string value(40, 'x');
  Effective e = FileEffective(config::Map{{"key", value}});
  EXPECT_THAT(ShowText(e), HasSubstr("key: \"" + value + "\" # /etc/app.yaml\n"));
}

TEST(Show, UnusedKeysAreMarkedAndDefaultsOfUnusedKeysLeftOut) {
  Effective e = FileEffective(config::Map{{"ca_cert", "/x.pem"}, {"ca_certs", "/y.pem"}});
  // Added after the merge, so neither map has an entry in Origins and both get the source
  // "default". The schema knows "hooks", which is therefore shown; it does not know "extra", which
  // is dropped for being both unused and default.
  e.Merged["hooks"] = config::Map{};  // no layer set anything under it
  e.Merged["extra"] = config::Map{};
  const UsedFunc used = [](std::string_view key) { return KnownKey(&SettingsSchema(), key); };
  const std::string text = ShowText(e, used);
  // Unknown to the schema but set by the file, so the row stays and carries the note.
  EXPECT_THAT(text, HasSubstr("ca_certs: \"/y.pem\"                          # /etc/app.yaml, not "
                              "used by qob\n"));
  EXPECT_THAT(text, HasSubstr("hooks: {}                                   # default\n"));
  EXPECT_THAT(text, Not(HasSubstr("extra")));
  // JSON keeps the same three rows, with the unused one marked by a false "used" field instead of
  // a note.
  EXPECT_EQ(ShowJSON(e, used),
            "[\n"
            "  {\n"
            "    \"key\": \"ca_cert\",\n"
            "    \"value\": \"/x.pem\",\n"
            "    \"source\": \"/etc/app.yaml\",\n"
            "    \"used\": true\n"
            "  },\n"
            "  {\n"
            "    \"key\": \"ca_certs\",\n"
            "    \"value\": \"/y.pem\",\n"
            "    \"source\": \"/etc/app.yaml\",\n"
            "    \"used\": false\n"
            "  },\n"
            "  {\n"
            "    \"key\": \"hooks\",\n"
            "    \"value\": {},\n"
            "    \"source\": \"default\",\n"
            "    \"used\": true\n"
            "  }\n"
            "]\n");
}

// An empty tree yields no rows, and the JSON array is never started.
TEST(Show, NoValuesIsNullInJSON) { EXPECT_EQ(ShowJSON(FileEffective({})), "null\n"); }

// The settings with every kind of secret they can hold.
Effective Secrets() {
  // Covers each path through the redaction: passwords in maps inside a list, secret names as
  // direct leaves, a list under a secret name with mixed element types, and a map under a secret
  // name. References beginning with "env:" and "file:" are mixed in, as they must survive.
  return FileEffective(config::Map{
      {"registries", config::List{config::Map{{"name", "work"},
                                              {"registry", "r.example"},
                                              {"username", "ann"},
                                              {"password", "hunter2"}},
                                  config::Map{{"name", "ci"}, {"password", "env:CI_PASSWORD"}}}},
      {"api", config::Map{{"token", "env:API_TOKEN"}, {"password", "s3cret"}}},
      {"secrets", config::List{"file:/run/key", "plain-key", 42, config::Map{{"a", "b"}}}},
      {"vault", config::Map{{"secret", config::Map{{"k", "v"}}}}},
  });
}

TEST(Values, RedactsEverySecretUnlessAsked) {
  std::vector<Value> rows = Values(Secrets(), nullptr, /*show_secrets=*/false);
  // Two rows from "api" and one each from the other three keys, since a list is a single leaf. An
  // ASSERT, because the indexing below would run past the end if rows were missing.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].Key, "api.password");
  EXPECT_EQ(rows[0].Value, config::Value("<redacted>"));
  EXPECT_EQ(rows[1].Key, "api.token");
  EXPECT_EQ(rows[1].Value, config::Value("env:API_TOKEN"));
  EXPECT_EQ(rows[2].Key, "registries");
  // The list's key is not a secret name, so its other fields stay readable and just the plain
  // password is replaced.
  EXPECT_EQ(rows[2].Value, config::Value(config::List{
                               config::Map{{"name", "work"},
                                           {"registry", "r.example"},
                                           {"username", "ann"},
                                           {"password", "<redacted>"}},
                               config::Map{{"name", "ci"}, {"password", "env:CI_PASSWORD"}}}));
  EXPECT_EQ(rows[3].Key, "secrets");
  // Redacted element by element: the file reference stays, while the text, the number and the map
  // each become the same marker, so the list keeps its length.
  EXPECT_EQ(rows[3].Value,
            config::Value(config::List{"file:/run/key", "<redacted>", "<redacted>", "<redacted>"}));
  EXPECT_EQ(rows[4].Key, "vault.secret.k");  // below a secret's own map
  EXPECT_EQ(rows[4].Value, config::Value("<redacted>"));

  // With show_secrets the same rows come back with their values unchanged.
  std::vector<Value> shown = Values(Secrets(), nullptr, /*show_secrets=*/true);
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[0].Value, config::Value("s3cret"));
  EXPECT_THAT(ShowText(Secrets(), nullptr, true), HasSubstr("hunter2"));
}

TEST(Show, NoSecretInTextOrJSON) {
  for (const std::string& out : {ShowText(Secrets()), ShowJSON(Secrets())}) {
    // The value "v" is searched with its quotes, because the bare letter also occurs in names such
    // as "vault". The number 42 is included to show that secrets which are not strings are hidden
    // too.
    for (const char* secret : {"hunter2", "s3cret", "plain-key", "42", "\"v\""}) {
      EXPECT_THAT(out, Not(HasSubstr(secret))) << out;
    }
    // Guards against redacting too much: the reference has to remain in both formats.
    EXPECT_THAT(out, HasSubstr("env:CI_PASSWORD"));
  }
}

TEST(Effective, DescribeNamesExistingLayersLowestFirst) {
  Effective e;
  // Listed highest priority first, as Effective requires; "./app.yaml" does not exist and must be
  // missing from the result.
  e.Layers = {{"--config", "/c", "api-override", true},
              {"./app.yaml", "app.yaml", "working-directory", false},
              {"user", "/u", "xdg-environment", true},
              {"system", "/s", "system-directory", true}};
  EXPECT_EQ(e.Describe(), "system + user + --config");
}

TEST(KnownKey, FollowsTheSchema) {
  const config::SchemaPtr text = config::OpaqueSchema();
  // A small schema for two cases that end early: an open type accepts anything below it, and a
  // list accepts any remaining parts. The cases hold raw pointers into it, so it has to outlive
  // the loop.
  const config::SchemaPtr schema =
      config::RecordSchema({{"extra", config::AnySchema()}, {"list", config::ListSchema(text)}});
  struct Case {
    const config::Schema* schema;
    const char* key;
    bool known;
  };
  for (const Case& c :
       {Case{&SettingsSchema(), "registries[1].password", true},
        Case{&SettingsSchema(), "registries[].name", true},
        Case{&SettingsSchema(), "registries[1].passwd", true},  // inside a list
        Case{&SettingsSchema(), "signing.quessa.bin", true},
        Case{&SettingsSchema(), "signing.quessa.binary", false},
        Case{&SettingsSchema(), "hooks.any-event", true},
        Case{&SettingsSchema(), "ca_cert.below", false}, Case{&SettingsSchema(), "ca_certs", false},
        Case{schema.get(), "extra.anything.below", true}, Case{schema.get(), "list[0].x", true},
        Case{nullptr, "ca_cert", false}}) {
    // Printing the key tells which case failed, since EXPECT_EQ lets the loop go on.
    EXPECT_EQ(KnownKey(c.schema, c.key), c.known) << c.key;
  }
}

}  // namespace
}  // namespace qob::core::configcmd
