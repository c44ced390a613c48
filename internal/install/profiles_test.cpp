/*
 * Runs the profile functions against real temporary directories. The pointer and listing cases
 * write bare receipts and pointers and look at the resulting files, while the cases on switching
 * and linking install small packages through the fixture and check pointers, link targets and what
 * the linked command prints. Refusals are checked by exit code: 2 for wrong usage, 3 for a version
 * that is not installed, 4 for a conflict. Within a test each step builds on the state left by the
 * ones before, so the order of installs and switches matters.
 */
#include "internal/install/profiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/fs_by_path.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/pins.hpp"
#include "internal/install/test_env.hpp"
#include "internal/store/activation.hpp"
#include "internal/store/receipt.hpp"

namespace qob::install {
namespace {

using fixture::Env;
using fixture::Exists;
using fixture::LinkTarget;
using fixture::Package;
using fixture::RunCommand;
using fixture::Tool;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tests::support::TempDir;

// Records name@version as installed (a receipt alone, no store).
void PutReceipt(const std::string& home, const std::string& name, const std::string& version) {
  // ActiveVersion ignores a pointer whose version has no receipt, so tests need this before a
  // pointer counts. A failed assertion here ends only this helper, and the calling test goes on.
  ASSERT_FALSE(store::WriteReceipt(home, {.Name = name, .Version = version, .Type = "generic"}));
}

TEST(ProfilesTest, PointersAreWrittenAndReadBack) {
  TempDir dir;
  const std::string home = dir.Path("data");
  // Not even the data home exists at this point; the missing pointer must read as empty and not as
  // an error.
  EXPECT_EQ(ActiveVersion(home, "default", "acme/tool"), "");
  PutReceipt(home, "acme/tool", "1.0");
  // Written under the empty name and read back below under both spellings, which shows that they
  // share one file.
  ASSERT_FALSE(SetActiveVersion(home, "", "acme/tool", "1.0"));
  EXPECT_EQ(dir.Read("data/profiles/default/acme/tool.json"), "{\n  \"version\": \"1.0\"\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(dir.Path("data/profiles/default/acme/tool.json").c_str(), &st), 0);
  // Masked to the permission bits: only the owner may read or write a pointer.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ActiveVersion(home, "default", "acme/tool"), "1.0");
  EXPECT_EQ(ActiveVersion(home, "", "acme/tool"), "1.0");
  EXPECT_EQ(fixture::Names(dir.Path("data/profiles/default/acme")),
            std::vector<std::string>{"tool.json"})
      << "no temporary file is left";

  dir.Put("data/profiles/default/acme/bad.json", "{\"version\": 3}");
  // A version that is not a string must be an error, since an empty result would make a damaged
  // pointer look like none.
  EXPECT_FALSE(ActiveVersion(home, "default", "acme/bad"));
  // Names that cannot be paths are refused.
  EXPECT_TRUE(SetActiveVersion(home, "../x", "acme/tool", "1"));
  EXPECT_TRUE(SetActiveVersion(home, "default", "../../x", "1"));
}

TEST(ProfilesTest, ActiveVersionsByProfileAndListProfiles) {
  TempDir dir;
  const std::string home = dir.Path("data");
  // default is listed before anything has been written.
  EXPECT_EQ(ListProfiles(home), std::vector<std::string>{"default"});
  EXPECT_TRUE(ActiveVersionsByProfile(home, "acme/tool")->empty());

  for (const char* version : {"1", "2"}) PutReceipt(home, "acme/tool", version);
  PutReceipt(home, "acme/else", "3");
  ASSERT_FALSE(SetActiveVersion(home, "default", "acme/tool", "1"));
  ASSERT_FALSE(SetActiveVersion(home, "work", "acme/tool", "2"));
  ASSERT_FALSE(SetActiveVersion(home, "other", "acme/else", "3"));
  // After these calls work has a directory and a configuration, lab only a configuration, and
  // other only a directory. That covers each way a profile comes to be listed, and work must still
  // appear once.
  ASSERT_FALSE(SetProfileRoot(home, "work", dir.Path("w")));
  ASSERT_FALSE(SetProfileRoot(home, "lab", dir.Path("l")));
  // other has a directory but no pointer for acme/tool, and lab has no directory at all, so both
  // are absent from the map.
  EXPECT_EQ(ActiveVersionsByProfile(home, "acme/tool"),
            (std::map<std::string, std::string>{{"default", "1"}, {"work", "2"}}));
  EXPECT_EQ(ListProfiles(home), (std::vector<std::string>{"default", "lab", "other", "work"}));
}

TEST(ProfilesTest, APointerToAVersionWithoutAReceiptIsNoActiveVersion) {
  TempDir dir;
  const std::string home = dir.Path("data");
  PutReceipt(home, "acme/tool", "1");
  // Version 2 has no receipt, yet the pointer is written, since SetActiveVersion does not check.
  // This is the state in which ActiveVersion and PointedVersion give different answers.
  ASSERT_FALSE(SetActiveVersion(home, "default", "acme/tool", "2"));
  ASSERT_FALSE(SetActiveVersion(home, "work", "acme/tool", "1"));
  EXPECT_EQ(ActiveVersion(home, "default", "acme/tool"), "");
  EXPECT_EQ(PointedVersion(home, "default", "acme/tool"), "2");
  EXPECT_EQ(ActiveVersionsByProfile(home, "acme/tool"),
            (std::map<std::string, std::string>{{"work", "1"}}));

  // A damaged receipt still counts as installed: its readers report it.
  dir.Put("data/packages/acme/tool/2/receipt.json", "{");
  EXPECT_EQ(ActiveVersion(home, "default", "acme/tool"), "2");

  // Only the pointer in work names version 1. The one in default names 2 and has to survive.
  ASSERT_FALSE(DropPointersTo(home, "acme/tool", "1"));
  EXPECT_FALSE(Exists(dir.Path("data/profiles/work/acme/tool.json")));
  EXPECT_EQ(PointedVersion(home, "default", "acme/tool"), "2");
}

// SetProfileRoot killed before its rename leaves a temporary
// ".profile-config-*.json" (empty, or half written) under profiles/; it is
// no profile, and removals, which read every profile, still work.
TEST(ProfilesTest, ATemporaryConfigurationLeftByACrashIsNoProfile) {
  Env env;
  ASSERT_TRUE(env.Install(Tool("1.0")));
  // One leftover is a file and the next a directory, because ListProfiles and
  // ActiveVersionsByProfile each skip dot names in a loop of their own.
  ASSERT_FALSE(base::fs::WriteFile(env.home + "/profiles/.profile-config-12345.json", ""));
  ASSERT_FALSE(base::fs::MkdirAll(env.home + "/profiles/.profile-left"));
  EXPECT_THAT(ListProfiles(env.home), ::testing::Optional(ElementsAre("default")));
  EXPECT_THAT(ActiveVersionsByProfile(env.home, "acme/tool"),
              ::testing::Optional(ElementsAre(::testing::Pair("default", "1.0"))));
  base::Result<std::vector<store::Receipt>> removed = Remove(env.home, "acme/tool", "");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(Exists(env.bin + "/tool"));
}

TEST(ProfilesTest, ValidateProfileName) {
  struct Case {
    std::string name, want;
  };
  // An empty want means that the name is accepted. In the last row the name is a, one backslash,
  // b; quoting doubles the backslash in the message, and the C++ literal doubles each of those
  // again.
  const Case cases[] = {
      {"work", ""},
      {"a.b-c", ""},
      {"", "profile name must not be empty"},
      {"default", "the \"default\" profile is not user-configurable"},
      {".", "invalid profile name \".\""},
      {"..", "invalid profile name \"..\""},
      {"a/b", "invalid profile name \"a/b\""},
      {"a\\b", "invalid profile name \"a\\\\b\""},
  };
  for (const Case& c : cases) {
    base::Error err = ValidateProfileName(c.name);
    EXPECT_EQ(err ? err.message() : "", c.want) << c.name;
    if (err) {
      EXPECT_EQ(cliutil::ExitCode(err), 2);
    }
  }
}

// Turns a read error into a test failure and then returns nullopt, so that the comparison in the
// calling test still has a value to work with.
std::optional<std::string> Root(const std::string& home, const std::string& profile) {
  base::Result<std::optional<std::string>> root = GetProfileRoot(home, profile);
  EXPECT_TRUE(root) << root.error().message();
  return root ? *root : std::nullopt;
}

TEST(ProfilesTest, ProfileRoots) {
  TempDir dir;
  const std::string home = dir.Path("data");
  EXPECT_EQ(Root(home, "work"), std::nullopt);
  EXPECT_EQ(Root(home, "default"), std::nullopt);

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A relative path with a dot component and a trailing slash shows in one step that the root is
  // made absolute and that it is tidied.
  ASSERT_FALSE(SetProfileRoot(home, "work", "roots/./work/"));
  EXPECT_EQ(Root(home, "work"), std::string(cwd) + "/roots/work");
  EXPECT_FALSE(Exists(std::string(cwd) + "/roots")) << "the root is not created";
  EXPECT_EQ(dir.Read("data/profiles/work.json"),
            "{\n  \"root\": \"" + std::string(cwd) + "/roots/work\"\n}\n");

  // The empty root is refused before anything is opened or written, so the root recorded above is
  // not replaced.
  base::Error empty = SetProfileRoot(home, "work", "");
  EXPECT_EQ(empty.message(), "root must not be empty");
  EXPECT_EQ(cliutil::ExitCode(empty), 2);
  EXPECT_EQ(cliutil::ExitCode(SetProfileRoot(home, "default", "/x")), 2);
  EXPECT_EQ(cliutil::ExitCode(RemoveProfileConfig(home, "default")), 2);

  // A blank root in the file must read as no root; used as a path, it would send the commands to
  // /bin.
  dir.Put("data/profiles/blank.json", "{\"root\": \"\"}");
  EXPECT_EQ(Root(home, "blank"), std::nullopt);

  // The pointer and the configuration are independent: once the root has been removed, work still
  // has version 1 active.
  PutReceipt(home, "acme/tool", "1");
  ASSERT_FALSE(SetActiveVersion(home, "work", "acme/tool", "1"));
  ASSERT_FALSE(RemoveProfileConfig(home, "work"));
  ASSERT_FALSE(RemoveProfileConfig(home, "work")) << "a missing file is no error";
  EXPECT_EQ(Root(home, "work"), std::nullopt);
  EXPECT_EQ(ActiveVersion(home, "work", "acme/tool"), "1");
}

TEST(UseTest, SwitchesAndRelinks) {
  Env env;
  // The install of 2.0.0 comes second and leaves that version active, so the call to Use is a real
  // switch back to 1.0.0.
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  ASSERT_TRUE(env.Install(Tool("2.0.0")));
  ASSERT_FALSE(Use(env.home, "acme/tool", "1.0.0", ""));
  EXPECT_EQ(ActiveVersion(env.home, "default", "acme/tool"), "1.0.0");
  EXPECT_EQ(LinkTarget(env.bin + "/tool"),
            env.home + "/store/acme/tool/1.0.0/neutral/payload/bin/tool");

  base::Error missing = Use(env.home, "acme/tool", "9", "");
  EXPECT_EQ(cliutil::ExitCode(missing), 3);
  EXPECT_EQ(missing.message(), "acme/tool@9 is not installed");

  // A profile without a root gets the pointer only.
  ASSERT_FALSE(Use(env.home, "acme/tool", "2.0.0", "work"));
  EXPECT_EQ(ActiveVersion(env.home, "work", "acme/tool"), "2.0.0");
  // The command of the default profile still leads into 1.0.0, as a switch in work must not touch
  // default's links.
  EXPECT_EQ(LinkTarget(env.bin + "/tool"),
            env.home + "/store/acme/tool/1.0.0/neutral/payload/bin/tool");
  // Use has just accepted this profile and moved only its pointer. Link refuses it, since without
  // a root there is nothing it could do.
  base::Result<std::string> link = Link(env.home, "acme/tool", "2.0.0", "work", false);
  ASSERT_FALSE(link);
  EXPECT_EQ(cliutil::ExitCode(link.error()), 2);
  EXPECT_EQ(link.error().message(),
            "profile \"work\" has no configured root (see \"qob profile create --root\")");

  // The pin holds the default profile only.
  ASSERT_TRUE(PinPackage(env.home, "acme/tool", "1.0.0"));
  // With the pin at 1.0.0, a switch of default to 2.0.0 is a conflict and not a usage error, hence
  // exit code 4.
  base::Error pinned = Use(env.home, "acme/tool", "2.0.0", "default");
  EXPECT_EQ(cliutil::ExitCode(pinned), 4);
  EXPECT_FALSE(Use(env.home, "acme/tool", "1.0.0", "work"));
}

// Neither use nor link without force takes another package's files: the
// repair of a cut install never takes what its install was refused. Link
// force does.
TEST(UseTest, OnlyLinkWithForceTakesOtherPackagesLinks) {
  Env env;
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  // Both packages bring bin/tool and lib/libacme.so. Forcing the second install hands these paths
  // to other/tool, while the pointer of acme/tool stays where it was.
  ASSERT_TRUE(env.Install(Tool("1.0.0", "other/tool"), {.Force = true}));
  ASSERT_EQ(RunCommand(env.bin + "/tool"), "other/tool 1.0.0\n");
  base::Result<std::string> linked = Link(env.home, "acme/tool", "1.0.0", "", false);
  ASSERT_FALSE(linked);
  // Link has run above and Use runs while this list is built, so both attempts are over before the
  // first check. The checks on disk therefore see the state after both of them, and the trace
  // tells whose error is being examined.
  for (const auto& [what, err] : std::vector<std::pair<std::string, base::Error>>{
           {"use", Use(env.home, "acme/tool", "1.0.0", "")}, {"link", linked.error()}}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(cliutil::ExitCode(err), 4) << err.message();
    EXPECT_EQ(RunCommand(env.bin + "/tool"), "other/tool 1.0.0\n");
    EXPECT_EQ(LinkTarget(env.home + "/lib/libacme.so"),
              env.home + "/store/other/tool/1.0.0/neutral/payload/lib/libacme.so");
  }

  base::Result<std::string> forced = Link(env.home, "acme/tool", "1.0.0", "", true);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(RunCommand(env.bin + "/tool"), "acme/tool 1.0.0\n");
  // Force works in either direction, and the value returned for default is the data home itself,
  // its shared home.
  forced = Link(env.home, "other/tool", "1.0.0", "", true);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(*forced, env.home);
  EXPECT_EQ(LinkTarget(env.bin + "/tool"),
            env.home + "/store/other/tool/1.0.0/neutral/payload/bin/tool");
  // Both packages are active at the same time, as each has its own pointer. Which of them holds
  // the command link is a separate matter.
  EXPECT_EQ(ActiveVersion(env.home, "default", "other/tool"), "1.0.0");
  EXPECT_EQ(ActiveVersion(env.home, "default", "acme/tool"), "1.0.0") << "Link moves no pointer";
}

// A switch refused at a shared file that another package holds is no cut
// one: the version active before keeps its pointer and its links, and no
// record is left for doctor to name.
TEST(UseTest, ARefusedSwitchIsUndone) {
  Env env;
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  ASSERT_TRUE(env.Install(Tool("2.0.0")));
  // This package takes only lib/libacme.so from acme/tool. Commands are linked before shared
  // files, so the switch below gets its command in place and is then refused at the library, which
  // leaves the undo something to take back.
  ASSERT_TRUE(env.Install(
      Package{
          .name = "other/lib", .version = "1", .files = {{"lib/libacme.so", "other library\n"}}},
      {.Force = true}));
  base::Error err = Use(env.home, "acme/tool", "1.0.0", "");
  EXPECT_EQ(cliutil::ExitCode(err), 4) << err.message();
  // The text is the refusal from linking followed by the hint that Use adds. The profile is
  // default, so the hint names no profile.
  EXPECT_EQ(err.message(), "link \"lib/libacme.so\": shared file already exists: " + env.home +
                               "/lib/libacme.so (use --force to replace it) -- \"qob link --force "
                               "acme/tool@1.0.0\" replaces it");
  EXPECT_EQ(ActiveVersion(env.home, "", "acme/tool"), "2.0.0");
  EXPECT_EQ(RunCommand(env.bin + "/tool"), "acme/tool 2.0.0\n");
  EXPECT_EQ(LinkTarget(env.home + "/share/doc/acme/README"),
            env.home + "/store/acme/tool/2.0.0/neutral/payload/share/doc/acme/README");
  // Version 2.0.0 brings this file too, but linking it again in the undo leaves alone what another
  // package holds.
  EXPECT_EQ(LinkTarget(env.home + "/lib/libacme.so"),
            env.home + "/store/other/lib/1/neutral/payload/lib/libacme.so");
  // Use began a record before it moved the pointer; the successful undo must have ended it.
  EXPECT_THAT(*store::ListCutActivations(env.home), IsEmpty());
}

TEST(UseTest, LinkIntoARootedProfile) {
  Env env;
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  const std::string root = env.dir.Path("lab");
  ASSERT_FALSE(SetProfileRoot(env.home, "lab", root));
  base::Result<std::string> shared = Link(env.home, "acme/tool", "1.0.0", "lab", false);
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(*shared, root);
  EXPECT_TRUE(Exists(root + "/bin/tool"));
  EXPECT_TRUE(Exists(root + "/lib/libacme.so"));
  // Link writes no pointer, so the version is linked in lab without being active there.
  EXPECT_EQ(ActiveVersion(env.home, "lab", "acme/tool"), "");
  // A link cut half-way is finished by running it again: its own links
  // are no obstacle.
  ASSERT_FALSE(base::fs::RemoveAll(root + "/lib/libacme.so"));
  shared = Link(env.home, "acme/tool", "1.0.0", "lab", false);
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(LinkTarget(root + "/lib/libacme.so"),
            env.home + "/store/acme/tool/1.0.0/neutral/payload/lib/libacme.so");

  // A plugin is installed like any other package but shares no links, so Link refuses its type
  // even in default, which always has link targets.
  ASSERT_TRUE(env.Install(
      Package{.name = "acme/plug", .version = "1", .type = "plugin", .files = {{"f", "x"}}}));
  base::Result<std::string> plugin = Link(env.home, "acme/plug", "1", "", false);
  ASSERT_FALSE(plugin);
  EXPECT_EQ(cliutil::ExitCode(plugin.error()), 2);
  EXPECT_EQ(plugin.error().message(),
            "plugin packages have nothing to link (no bin/ entrypoints or shared files)");
  // Version 2 of the plugin was never installed. The receipt is looked up before the type is
  // judged, so the answer is 3 and not 2.
  EXPECT_EQ(cliutil::ExitCode(Link(env.home, "acme/plug", "2", "", false).error()), 3);
}

}  // namespace
}  // namespace qob::install
