/*
 * Checks the unknown-key scan against a small schema made here. One test feeds a text that mixes
 * known and unknown keys and compares paths, line numbers and order; the other covers input that
 * yields no keys and input that yields an error. Both go through the public functions, so the
 * recursive walk and the field lookup are exercised indirectly.
 */
#include "core/config/schema.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace qob::core::config {
namespace {

using ::testing::ElementsAre;

// The name of the inline field is not compared with file keys: a file writes extra at the top
// level, not below inline.
SchemaPtr SettingsSchema() {
  const SchemaPtr scalar = OpaqueSchema();
  const SchemaPtr registry = RecordSchema({{"name", scalar}, {"registry", scalar}});
  const SchemaPtr hook = RecordSchema({{"match", scalar}, {"run", ListSchema(scalar)}});
  const SchemaPtr extra = RecordSchema({{"extra", scalar}});
  return RecordSchema({{"registries", ListSchema(registry)},
                       {"ca_cert", scalar},
                       {"hooks", MapSchema(ListSchema(hook))},
                       {"inline", extra, /*Inline=*/true},
                       {"-", scalar}});
}

TEST(UnknownKeys, ReportsPathsAndLines) {
  const SchemaPtr schema = SettingsSchema();
  // The key extra is found through the inline record, and ca_cert accepts the nested deep because
  // its type is opaque. The merge key gets no special treatment: << is reported itself and the
  // ca_cert inside it is not looked at.
  base::Result<std::vector<UnknownKey>> got = UnknownKeys(
      "registries:\n"
      "  - name: a\n"
      "    registry: r\n"
      "  - name: b\n"
      "    passwrd: x\n"
      "ca_certs: /x\n"
      "extra: inline field\n"
      "-: dash\n"
      "hooks:\n"
      "  any-event-name:\n"
      "    - match: x\n"
      "      rn: [y]\n"
      "<<: {ca_cert: merged}\n"
      "ca_cert: {deep: ignored}\n",
      schema.get());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(*got,
              ElementsAre(UnknownKey{"registries[1].passwrd", 5, ""}, UnknownKey{"ca_certs", 6, ""},
                          UnknownKey{"-", 8, ""}, UnknownKey{"hooks.any-event-name[0].rn", 12, ""},
                          UnknownKey{"<<", 13, ""}));
  EXPECT_EQ((*got)[0].String(), "registries[1].passwrd (line 5)");
  EXPECT_EQ((UnknownKey{"ca_certs", 6, "/etc/zorvik/zorvik.yaml"}).String(),
            "ca_certs (/etc/zorvik/zorvik.yaml, line 6)");
}

TEST(UnknownKeys, NothingToExamine) {
  const SchemaPtr schema = SettingsSchema();
  // An empty text, comments alone, a root list and a root scalar all lack a root mapping, which
  // counts as nothing to report, not as an error.
  for (const char* text : {"", "# comments\n", "- a\n- b\n", "scalar\n"}) {
    base::Result<std::vector<UnknownKey>> got = UnknownKeys(text, schema.get());
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_TRUE(got->empty()) << text;
  }
  base::Result<std::vector<UnknownKey>> none = UnknownKeys("whatever: 1\n", nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  base::Result<std::vector<UnknownKey>> bad = UnknownKeys("a: [\n", schema.get());
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("parsing: yaml: line"));

  tests::support::TempDir tmp;
  base::Result<std::vector<UnknownKey>> missing =
      UnknownKeysFile(tmp.Path("none.yaml"), schema.get());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + tmp.Path("none.yaml") + ": no such file or directory");
}

}  // namespace
}  // namespace qob::core::config
