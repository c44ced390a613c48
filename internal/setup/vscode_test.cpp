/*
 * Tests planning, installing and removing extensions against a fake code tool instead of a real VS
 * Code. The fixture writes a small VSIX into a temporary package store, and Planned() runs
 * planExtension on it with or without an earlier receipt entry. FakeCode keeps its installed list,
 * forced failures and call log as files in its own directory, so a test can set up the tool's
 * state and inspect what was run. The last test leaves the fixture aside and checks how the tool
 * is found.
 */
#include "internal/setup/vscode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/testutil.hpp"

namespace qob::setup {
namespace {

using ::testing::HasSubstr;

// The leading :: is needed for GoogleTest names: inside qob::setup a plain testing means the
// namespace of the setup helpers, where FakeCode and VSIX live.
struct VSCodeFixture : ::testing::Test {
  testing::FakeCode code;
  tests::support::TempDir store;
  Package pkg;
  Host host;
  manifest::Operation op{.Op = "vscode-extension",
                         .Params = {{"id", "acme.tools"}, {"vsix", "ext/tools.vsix"}}};

  void SetUp() override {
    // The VSIX spells its id "Acme.Tools" while the operation asks for "acme.tools", so each plan
    // over this file also exercises the comparison without case.
    store.Put("payload/ext/tools.vsix", testing::VSIX("Acme", "Tools", "1.0.0"));
    // The package version "1.0" differs from the VSIX's "1.0.0", so a label or detail taken from
    // the wrong one shows up.
    pkg = Package{.Name = "acme/tools", .Version = "1.0", .StorePath = store.path()};
    host = Host{.OS = "linux", .UserHome = "/home/u", .VSCode = code.tool};
  }
  // For plans that must not end in an error; unsupported hosts and conflicts still come back as a
  // change to inspect. PlanErrors calls planExtension itself.
  Change Planned(const AppliedOp* prev = nullptr) {
    Change c{.Op = op.Op, .Key = opKey(op), .Label = opLabel(op)};
    base::Error err = planExtension(c, host, pkg, op, prev);
    EXPECT_FALSE(err) << err.message();
    return c;
  }
};

// A receipt entry as an earlier run would have left it; the version is what the plan compares with
// the VSIX.
AppliedOp Recorded(const std::string& version) {
  return AppliedOp{.Op = "vscode-extension",
                   .Key = "vscode-extension:acme.tools",
                   .Extension = AppliedExtension{.ID = "acme.tools", .Version = version}};
}

TEST_F(VSCodeFixture, PlanActions) {
  Change fresh = Planned();
  EXPECT_EQ(fresh.Action, ActionCreate);
  EXPECT_EQ(fresh.Label, "vscode-extension acme.tools 1.0.0");
  EXPECT_EQ(fresh.Files, std::vector<std::string>{store.Path("payload/ext/tools.vsix")});
  ASSERT_TRUE(fresh.ext);
  EXPECT_EQ(*fresh.ext, (extension{.code = code.tool,
                                   .id = "acme.tools",
                                   .version = "1.0.0",
                                   .vsix = store.Path("payload/ext/tools.vsix")}));

  // The listing's id matches without regard to case; odd lines are skipped.
  code.Install("no-at-sign");
  code.Install("@9.9.9");
  code.Install("Acme.Tools@0.9.0");
  Change conflict = Planned();
  EXPECT_EQ(conflict.Action, ActionConflict);
  EXPECT_EQ(
      conflict.Reason,
      "acme.tools 0.9.0 is installed in VS Code but not by qob setup (--force takes it over)");

  // The receipt and the VSIX agree on 1.0.0, so only the version that VS Code lists makes the
  // difference in the next two plans.
  AppliedOp rec = Recorded("1.0.0");
  EXPECT_EQ(Planned(&rec).Action, ActionUpdate);  // VS Code reports 0.9.0
  code.Install("acme.tools@1.0.0");               // a later line wins
  EXPECT_EQ(Planned(&rec).Action, ActionUnchanged);
  // Now VS Code and the VSIX agree on 1.0.0 and only the receipt is behind, which is still an
  // update.
  AppliedOp older = Recorded("0.1.0");
  EXPECT_EQ(Planned(&older).Action, ActionUpdate);
}

TEST_F(VSCodeFixture, UnsupportedHosts) {
  host.System = true;
  EXPECT_EQ(Planned().Reason, "VS Code extensions are per user; not supported with --system");
  // Each limit is undone before the next is tried; otherwise the earlier check would answer first
  // and hide the later one.
  host.System = false;
  host.VSCode.clear();
  EXPECT_EQ(Planned().Reason, "VS Code's command line tool (code) was not found");
  host.VSCode = code.tool;
  code.Fail("--list-extensions");
  Change c = Planned();
  EXPECT_EQ(c.Action, ActionUnsupported);
  EXPECT_THAT(c.Reason, HasSubstr("VS Code did not list its extensions: code --list-extensions "
                                  "--show-versions: exit status 1: fake code: --list-extensions "
                                  "failed"));
}

TEST_F(VSCodeFixture, PlanErrors) {
  store.Put("payload/ext/other.vsix", testing::VSIX("acme", "other", "1.0.0"));
  store.Put("payload/ext/plain.zip", testing::Zip({{"README", "x"}}));
  store.Put("payload/ext/broken.vsix", testing::Zip({{"extension/package.json", "{"}}));
  store.Put("payload/ext/partial.vsix",
            testing::Zip({{"extension/package.json", R"({"publisher":"acme","name":"tools"})"}}));
  store.Put("payload/ext/text.vsix", "not a zip");
  // The doubled backslash puts a JSON escape into package.json. Parsing turns it into a real line
  // break, so the check has to look at the decoded version and not at the file's text.
  store.Put("payload/ext/forged.vsix", testing::VSIX("acme", "tools", "1.0.0\\nforged: line"));
  store.Put("payload/ext/escape.vsix", testing::VSIX("acme", "tools", "1.0.0\\u001b]0;x\\u0007"));
  const struct {
    std::string vsix, want;
  } cases[] = {
      {"ext/other.vsix", "ext/other.vsix is the extension acme.other, not acme.tools"},
      {"ext/plain.zip", "plain.zip: no extension/package.json (not a VSIX?)"},
      {"ext/broken.vsix", "broken.vsix: package.json: json: "},
      {"ext/partial.vsix", "partial.vsix: package.json lacks publisher, name or version"},
      {"ext/text.vsix", "read text.vsix: zip: not a valid zip file"},
      {"ext/forged.vsix",
       R"(forged.vsix: package.json: invalid version "1.0.0\nforged: line": holds a control)"},
      {"ext/escape.vsix",
       R"(escape.vsix: package.json: invalid version "1.0.0\x1b]0;x\a": holds a control)"},
      {"ext/none.vsix", "read none.vsix: open "},
      {"../../etc/x.vsix", "vsix \"../../etc/x.vsix\" is not a clean relative path inside"},
      {"/etc/x.vsix", "vsix \"/etc/x.vsix\" is not a clean relative path inside"},
      {"ext/../../x.vsix", "vsix \"ext/../../x.vsix\" is not a clean relative path inside"},
  };
  // Only the vsix parameter changes, so the expected id stays acme.tools. Messages are compared by
  // their beginning because some end in text from the JSON parser or the system.
  for (const auto& c : cases) {
    op.Params["vsix"] = c.vsix;
    Change ch;
    base::Error err = planExtension(ch, host, pkg, op, nullptr);
    EXPECT_THAT(err.message(), ::testing::StartsWith(c.want)) << c.vsix;
  }
}

TEST_F(VSCodeFixture, PackageJSONIsReadUpToItsLimit) {
  // The three required fields come first and would survive the cut. The failure therefore comes
  // from the JSON being incomplete, not from a missing field.
  std::string big = R"({"publisher":"acme","name":"tools","version":"1.0.0","pad":")";
  big += std::string(vsixManifestLimit, 'x') + "\"}";
  store.Put("payload/ext/big.vsix", testing::Zip({{"extension/package.json", big}}));
  auto r = readVSIX(store.Path("payload/ext/big.vsix"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("big.vsix: package.json: json: "));
}

TEST_F(VSCodeFixture, InstallUpdateAndUninstallThroughTheTool) {
  Change c = Planned();
  // An empty error converts to false, so ASSERT_FALSE here means that the install succeeded.
  ASSERT_FALSE(installExtension(*c.ext));
  EXPECT_EQ(code.Extensions(), "Acme.Tools@1.0.0\n");
  // Overwrites the VSIX at the same path, as the next plan reads the file again and must pick up
  // 1.1.0.
  store.Put("payload/ext/tools.vsix", testing::VSIX("Acme", "Tools", "1.1.0"));
  AppliedOp rec = Recorded("1.0.0");
  Change update = Planned(&rec);
  EXPECT_EQ(update.Action, ActionUpdate);
  ASSERT_FALSE(installExtension(*update.ext));
  EXPECT_EQ(code.Extensions(), "Acme.Tools@1.1.0\n");
  // The lower-case id has to remove the entry that is listed as "Acme.Tools".
  ASSERT_FALSE(uninstallExtension(code.tool, "acme.tools"));
  EXPECT_EQ(code.Extensions(), "");
  EXPECT_THAT(code.Calls(), HasSubstr("--install-extension " + c.ext->vsix + " --force\n"));

  EXPECT_EQ(uninstallExtension("", "acme.tools").message(),
            "VS Code's command line tool (code) was not found");
  // The fake is working at this point, so the refusal comes from the id check and not from a
  // failed run.
  EXPECT_EQ(uninstallExtension(code.tool, "--help").message(),
            "\"--help\" is not a VS Code extension id");
  code.Fail("--uninstall-extension");
  EXPECT_THAT(uninstallExtension(code.tool, "acme.tools").message(),
              HasSubstr("code --uninstall-extension acme.tools: exit status 1: fake code:"));
}

TEST(VSCodeTool, FoundOnThePathElseInTheApplicationsFolder) {
  testing::FakeCode code;
  tests::support::TempDir home;
  tests::support::ScopedEnv env;
  env.Set("PATH", base::path::Dir(code.tool));
  EXPECT_EQ(FindVSCode(home.path()), code.tool);
  // Points the search path at a directory that does not exist, which leaves only the application
  // folders to look in.
  env.Set("PATH", home.Path("none"));
  EXPECT_EQ(FindVSCode(home.path()), "");
  // An empty file is enough, because the lookup in the application folders tests for a file and
  // does not run it.
  home.Put("Applications/Visual Studio Code.app/Contents/Resources/app/bin/code", "", 0755);
  EXPECT_EQ(FindVSCode(home.path()),
            home.Path("Applications/Visual Studio Code.app/Contents/Resources/app/bin/code"));
}

}  // namespace
}  // namespace qob::setup
