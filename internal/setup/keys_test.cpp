/*
 * Pins the strings that opKey and opLabel build from a setup operation, and the prefixed
 * hexadecimal form that digestOf returns.
 */
#include <gtest/gtest.h>

#include "internal/setup/model.hpp"

namespace qob::setup {
namespace {

// An operation without a name keeps the colon in its key, as in "copy:". A service's Name wins
// over its Entrypoint; a quote stays raw in the key but is escaped in the label.
TEST(SetupKeys, KeysAndLabelsOfEachKind) {
  const struct {
    manifest::Operation op;
    std::string key, label;
  } cases[] = {
      {{.Op = "desktop-app", .Params = {{"name", "Editor"}}},
       "desktop-app:Editor",
       "desktop-app \"Editor\""},
      {{.Op = "copy"}, "copy:", "copy"},
      {{.Op = "vscode-extension", .Params = {{"id", "acme.tools"}, {"vsix", "x.vsix"}}},
       "vscode-extension:acme.tools",
       "vscode-extension"},
      {{.Op = "service", .Service = manifest::ServiceSpec{.Entrypoint = "db"}},
       "service:db",
       "service \"db\""},
      {{.Op = "service", .Service = manifest::ServiceSpec{.Name = "x\"y", .Entrypoint = "db"}},
       "service:x\"y",
       "service \"x\\\"y\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opKey(c.op), c.key);
    EXPECT_EQ(opLabel(c.op), c.label);
  }
}

TEST(SetupKeys, DigestOfEmptyInput) {
  EXPECT_EQ(digestOf(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace qob::setup
