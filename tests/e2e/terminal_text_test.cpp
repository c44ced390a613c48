// Text that registries serve reaches the terminal without its control
// characters: commands that print registry text, run against a registry
// that serves terminal escapes in its error messages, and a version with
// escapes, which is refused with the escapes quoted. (Installs and pulls
// of such versions from a hostile registry are refused as well; the
// hostile registry's tests show that.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>

#include "tests/e2e/qob_runner.hpp"
#include "tests/e2e/registry_fixture.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/test_server.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::HasSubstr;

// An escape sequence that retitles the terminal and clears it, and the
// form it takes once cleaned where the registry's error text enters.
constexpr std::string_view kEscapes = "\x1b]0;owned\a\x1b[2J";
constexpr std::string_view kShown = "\uFFFD]0;owned\uFFFD\uFFFD[2J";

class TerminalTextTest : public RegistryTest {
 protected:
  // Pushes name@version (the manifest's version) under tag.
  RunResult PushAs(const std::string& name, const std::string& version, const std::string& tag) {
    std::string dir = qob.WorkDir() + "/bundle-" + std::to_string(++bundles_);
    support::MakeBundle(dir, name, version, {{"share/" + name + "/data.txt", "data\n"}});
    return qob({"push", Ref(name + ":" + tag), dir});
  }

  int bundles_ = 0;  // bundles written so far
};

TEST_F(TerminalTextTest, RegistryTextIsSanitisedInEveryCommand) {
  const std::string hostile = "2.0.0-x" + std::string(kEscapes);
  ASSERT_EQ(PushAs("acme/tool", "1.0.0", "latest").code, 0);
  ASSERT_EQ(qob({"install", Ref("acme/tool:latest")}).code, 0);

  // A registry context whose registry answers with escapes in its error.
  std::unique_ptr<support::TestServer> server =
      support::TestServer::Start({}, [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content(R"({"errors":[{"code":"UNKNOWN","message":")" +
                            std::string("\\u001b]0;owned\\u0007\\u001b[2J") + R"("}]})",
                        "application/json");
      });
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(qob({"registry", "add", "odd", "127.0.0.1:" + std::to_string(server->port())}).code, 0);

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string shown;  // a line that carries the registry's text
  };
  const Case cases[] = {
      {{"update"}, 0, "odd (127.0.0.1:"},
      {{"outdated"}, 0, "everything is up to date"},
      {{"list"}, 0, "acme/tool  1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = qob(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.shown));
    EXPECT_EQ((r.out + r.err).find_first_of("\x1b\a"), std::string::npos) << r.out << r.err;
  }
  RunResult pushed = PushAs("acme/tool", hostile, "latest");
  EXPECT_EQ(pushed.code, 1);
  EXPECT_THAT(pushed.err, HasSubstr("invalid version \"2.0.0-x\\x1b]0;owned\\a\\x1b[2J\": holds a "
                                    "control character"));
  EXPECT_EQ(pushed.err.find_first_of("\x1b\a"), std::string::npos) << pushed.err;
  RunResult update = qob({"update"});
  EXPECT_THAT(update.out, HasSubstr("unreachable: "));
  EXPECT_THAT(update.out, HasSubstr(std::string(kShown)));
}

}  // namespace
}  // namespace qob::tests::e2e
