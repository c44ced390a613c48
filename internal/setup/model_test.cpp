/*
 * Pins the derived values of the setup records: which actions count as pending, the words of a
 * grant command and the exact JSON of a change. Each test builds its records in place and touches
 * neither disk nor receipts. JSON is compared as compact text, so member order and escaping are
 * checked along with the values.
 */
#include "internal/setup/model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"

namespace qob::setup {
namespace {

using ::testing::ElementsAre;

std::string Compact(const base::json::Value& v) {
  return base::json::Encode(v, {.indent = false}).value();
}

TEST(SetupModel, OnlyCreateUpdateAndRemoveArePending) {
  // The two lists together name the seven Action constants; a new one is covered only once it is
  // added to one of them.
  for (std::string_view a : {ActionCreate, ActionUpdate, ActionRemove}) {
    EXPECT_TRUE(Change{.Action = std::string(a)}.Pending()) << a;
  }
  for (std::string_view a : {ActionUnchanged, ActionConflict, ActionBlocked, ActionUnsupported}) {
    EXPECT_FALSE(Change{.Action = std::string(a)}.Pending()) << a;
  }
}

TEST(SetupModel, GrantArgsAreTheTrustPolicyAllowCommand) {
  Grant g{.Namespace = "acme/editor", .Capability = "desktop-app", .Key = "0123456789ABCDEF"};
  EXPECT_THAT(g.Args(), ElementsAre("trust", "policy", "allow", "--namespace", "acme/editor",
                                    "--capability", "desktop-app", "--key", "0123456789ABCDEF"));
}

TEST(SetupModel, ChangeJSONLeavesOutEmptyMembers) {
  // Version, files, reason, hint and grant are unset, which leaves the five members ToJSON writes
  // unconditionally.
  EXPECT_EQ(
      Compact(ToJSON(Change{
          .Package = "a", .Op = "copy", .Key = "copy:", .Label = "copy", .Action = "unsupported"})),
      R"({"package":"a","op":"copy","key":"copy:","label":"copy","action":"unsupported"})");
  Change full{.Package = "acme/editor",
              .Version = "1.0",
              .Op = "desktop-app",
              .Key = "desktop-app:Editor",
              .Label = "desktop-app \"Editor\"",
              .Action = "blocked",
              .Files = {"/home/u/.local/share/applications/editor.desktop"},
              .Reason = "needs <capability>",
              .Hint = "qob trust policy allow",
              .Grant = Grant{.Namespace = "acme/editor", .Capability = "desktop-app", .Key = "K"}};
  EXPECT_EQ(Compact(ToJSON(full)),
            R"({"package":"acme/editor","version":"1.0","op":"desktop-app",)"
            R"("key":"desktop-app:Editor","label":"desktop-app \"Editor\"","action":"blocked",)"
            R"("files":["/home/u/.local/share/applications/editor.desktop"],)"
            R"("reason":"needs \u003ccapability\u003e","hint":"qob trust policy allow",)"
            R"("grant":{"namespace":"acme/editor","capability":"desktop-app","key":"K"}})");
}

}  // namespace
}  // namespace qob::setup
