/*
 * Pins the naming rules of the application descriptor: which names pass, which message a bad one
 * gets, and how kinds, scopes and prefixes are spelled. The tests share no state and mostly walk a
 * table of input and expected text. Messages are compared in full, so a change of wording in the
 * implementation has to be made here too.
 */
#include "core/application.hpp"

#include <gtest/gtest.h>

namespace qob::core {
namespace {

// Only the exact names "." and ".." are refused, so "..." and ".hidden" pass, and white space
// counts only at the ends, so "two words" passes.
TEST(Application, ValidateAcceptsDirectoryNames) {
  const char* const names[] = {"qob",     "zorvik",    "my-app.beta", "...",
                               ".hidden", "two words", "Notes",       "caf\u00e9"};
  for (const char* name : names) {
    EXPECT_FALSE(Application{name}.Validate()) << name;
  }
}

// A name made of one separator, "/", must get the separator message. The no-break space row shows
// that trimming covers Unicode white space and that the quoted name prints it as an escape.
TEST(Application, ValidateReportsTheFirstBrokenRule) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "core: application name must not be empty"},
      {"a/b", R"(core: application name "a/b" must not contain path separators)"},
      {"a\\b", R"(core: application name "a\\b" must not contain path separators)"},
      {"/", R"(core: application name "/" must not contain path separators)"},
      {".", R"(core: application name "." is not a valid directory name)"},
      {"..", R"(core: application name ".." is not a valid directory name)"},
      {" qob", R"(core: application name " qob" must not have leading/trailing whitespace)"},
      {"qob\n", R"(core: application name "qob\n" must not have leading/trailing whitespace)"},
      {"qob\t", R"(core: application name "qob\t" must not have leading/trailing whitespace)"},
      {"qob\u00a0",
       "core: application name \"qob\\u00a0\" must not have leading/trailing whitespace"},
      // The separator rule comes before the white-space rule.
      {" a/b", R"(core: application name " a/b" must not contain path separators)"},
  };
  for (const auto& [name, want] : cases) {
    base::Error err = Application{name}.Validate();
    // Stops the test at a row without an error, since the message checks below mean nothing then.
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err.message(), want);
    EXPECT_TRUE(err.Unwrap().empty()) << "nothing is wrapped";
  }
}

// Both enums have int as their fixed underlying type, so casting 5 or 9 to them is well defined
// and the number survives to be printed.
TEST(Application, KindAndScopeAreNotValidated) {
  Application app{"qob", static_cast<ApplicationKind>(5), static_cast<Scope>(9)};
  EXPECT_FALSE(app.Validate());
  EXPECT_EQ(String(app.Kind), "ApplicationKind(5)");
  EXPECT_EQ(String(app.Scope), "Scope(9)");
}

TEST(Application, ZeroValueIsAnUnnamedUserCLI) {
  Application app;
  EXPECT_EQ(app.Kind, ApplicationKind::CLI);
  EXPECT_EQ(app.Scope, Scope::UserScope);
  EXPECT_EQ(app.Validate().message(), "core: application name must not be empty");
}

// Negative values are included because the fallback prints the signed number.
TEST(Application, Strings) {
  const std::pair<ApplicationKind, std::string> kinds[] = {
      {ApplicationKind::CLI, "cli"},
      {ApplicationKind::Desktop, "desktop"},
      {ApplicationKind::Service, "service"},
      {static_cast<ApplicationKind>(7), "ApplicationKind(7)"},
      {static_cast<ApplicationKind>(-1), "ApplicationKind(-1)"},
  };
  for (const auto& [kind, want] : kinds) EXPECT_EQ(String(kind), want);
  const std::pair<Scope, std::string> scopes[] = {
      {Scope::UserScope, "user"},
      {Scope::SystemScope, "system"},
      {static_cast<Scope>(2), "Scope(2)"},
      {static_cast<Scope>(-3), "Scope(-3)"},
  };
  for (const auto& [scope, want] : scopes) EXPECT_EQ(String(scope), want);
}

// The space in "two words-9" and the dot in "my-app.beta" stay, as only the dash is replaced.
TEST(Application, EnvPrefix) {
  const std::pair<std::string, std::string> cases[] = {
      {"qob", "QOB"},
      {"my-app.beta", "MY_APP.BETA"},
      {"two words-9", "TWO WORDS_9"},
      {"caf\u00e9", "CAF\u00c9"},  // Unicode letters are upper-cased too
      {"", ""},
      {"a/b", "A/B"},  // no validation
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(Application{name}.EnvPrefix(), want) << name;
  }
}

}  // namespace
}  // namespace qob::core
