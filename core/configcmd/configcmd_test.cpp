/*
 * Runs the whole command through configcmd::Run on a directory tree under a temporary root and
 * checks the exit code, both outputs and the files left behind. ConfigCommand describes one
 * program and fixes its environment, platform and user id, so results do not depend on the
 * machine. RunTable compares complete outputs for a list of cases, while the single tests look at
 * file modes, links and contents. LayeredCommand adds the layered mode, with functions that answer
 * from members the test fills in. The fixture replaces the global effectiveUserID, so its
 * destructor has to put the default back.
 */
#include "core/configcmd/configcmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/fs.hpp"
#include "core/config/settings_schema.hpp"
#include "core/configcmd/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::core::configcmd {
namespace {

using config::SettingsSchema;
using testing::Fixture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds nothing but YAML comments, so the file sets no option. The tests compare it byte for byte
// with what create wrote.
constexpr char kMinimal[] =
    "# zorvik.yaml: the settings of qob (none is needed).\n"
    "# ca_cert: /etc/ssl/my-registry-ca.pem\n";

// A settings tree under a temporary root: the user configuration directory
// <tmp>/home/u/.config/zorvik, the system one <tmp>/etc/zorvik, the working
// directory <tmp>/wd. Runs as a user that is not root unless told.
class ConfigCommand : public ::testing::Test {
 protected:
  // Members are ready before this body runs, so tmp_ can already supply the root. Tests may still
  // change spec_ afterwards, because RunConfig reads it on each call.
  ConfigCommand() {
    spec_.Name = "qob";
    spec_.App = Application{"zorvik", ApplicationKind::CLI, Scope::UserScope};
    spec_.Filename = "zorvik.yaml";
    spec_.Optional = true;
    spec_.Minimal = kMinimal;
    spec_.Full = Fixture("full.yaml");
    // Rejects a single text, "insecure_store: maybe", and accepts everything else, including an
    // empty path and a file it cannot read. That is enough to tell a refusal by the program from
    // one by the unknown-option scan.
    spec_.Validate = [](const std::string& path) -> base::Error {
      if (path.empty()) return {};
      base::Result<std::string> data = base::fs::ReadFile(path);
      if (data && data->find("insecure_store: maybe") != std::string::npos) {
        return base::Errorf("insecure_store: not a boolean");
      }
      return {};
    };
    spec_.Schema = &SettingsSchema();
    // The root goes in front of the absolute paths, so HOME "/home/u" leads to <tmp>/home/u. The
    // real home directory and /etc are not touched.
    spec_.Options = {
        config::WithPathsOptions({paths::WithEnvironment({{"HOME", "/home/u"}}),
                                  paths::WithPlatform("linux"), paths::WithRoot(tmp_.path())}),
        config::WithWorkingDirectory(tmp_.Path("wd"))};
    // Reads uid_ at the time of the call, so a test can turn into root halfway by setting uid_ to
    // 0.
    effectiveUserID = [this] { return uid_; };
  }
  // The function set above holds a pointer to this fixture and must not outlive it.
  ~ConfigCommand() override {
    effectiveUserID = [] { return static_cast<unsigned>(::geteuid()); };
  }

  struct Output {
    int code;
    std::string out;
    std::string err;
  };
  // Passing an empty explicit_path means that no --config was given. Both outputs are expanded
  // before they are returned, so expected texts can be written without knowing the root.
  Output RunConfig(std::vector<std::string> args, const std::string& explicit_path = "") {
    base::StringWriter out;
    base::StringWriter err;
    const int code = configcmd::Run(spec_, explicit_path, args, out, err);
    return {code, Expand(out.str()), Expand(err.str())};
  }
  // The text with the temporary root written as "{tmp}".
  std::string Expand(std::string text) const {
    // Searches from the start after every replacement, which ends because "{tmp}" does not contain
    // the root. It relies on the root not being empty, since an empty string would be found
    // forever. A root of /tmp/x turns "/tmp/x/wd" into "{tmp}/wd".
    for (std::size_t at; (at = text.find(tmp_.path())) != std::string::npos;) {
      text.replace(at, tmp_.path().size(), "{tmp}");
    }
    return text;
  }

  std::string UserFile() const { return tmp_.Path("home/u/.config/zorvik/zorvik.yaml"); }
  std::string SystemFile() const { return tmp_.Path("etc/zorvik/zorvik.yaml"); }
  // Keeps the permission, set-id and sticky bits and drops the file type: a regular file's 0100600
  // becomes 0600. stat follows links, so for a link this is the mode of its target.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  tests::support::TempDir tmp_;
  Spec spec_;
  // Not 0, so create chooses the user directory unless a test changes this.
  unsigned uid_ = 1000;
};

// Spelled out in full and not built from the option constants of the command, so a change to any
// word of the help has to be made here as well.
std::string Usage() {
  return "usage: qob config <subcommand> [--config <file>]\n"
         "\n"
         "  create [--minimal|--full] [--force] [--output <file>]\n"
         "           write a commented starter configuration (minimal by default)\n"
         "  validate check the configuration file the program would use\n"
         "  upgrade [--write]\n"
         "           show the options of \"create --full\" the file does not mention\n"
         "           yet, as commented blocks; --write adds them to the file\n"
         "  path     list the locations searched for zorvik.yaml, highest priority first\n"
         "  show [--json] [--show-secrets]\n"
         "           print the configuration with the file every value comes from;\n"
         "           secrets are redacted unless --show-secrets\n";
}

// Lists the layers in order of priority: working directory, user, system. Each line starts with
// two blanks where the selected layer would have "* ".
constexpr char kNoFileLayers[] =
    "  {tmp}/wd/zorvik.yaml  (working-directory, missing)\n"
    "  {tmp}/home/u/.config/zorvik/zorvik.yaml  (platform-default, missing)\n"
    "  {tmp}/etc/zorvik/zorvik.yaml  (system-directory, missing)\n"
    "no configuration file found -- \"qob config create\" writes one\n";

// One call of the command with the files that exist beforehand. The aggregate is filled by
// position, so the order of the fields must match the cases below.
struct RunCase {
  std::string name;
  std::map<std::string, std::string> files;  // relative to the root
  std::string explicit_path;                 // relative to the root; empty for none
  std::vector<std::string> args;
  int code;
  std::string out;  // exact, "{tmp}" for the root
  std::string err;  // exact
};

// Joins the fixture with the parameter, so each case starts with its own empty root and leaves
// nothing for the next.
class RunTable : public ConfigCommand, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunTable, PrintsAndExits) {
  const RunCase& c = GetParam();
  // The files have to be there before the command runs, since the search looks at which of them
  // exist.
  for (const auto& [rel, content] : c.files) tmp_.Put(rel, content);
  // An empty explicit path must stay empty and not be joined to the root, or the case would count
  // as having --config.
  Output got = RunConfig(c.args, c.explicit_path.empty() ? "" : tmp_.Path(c.explicit_path));
  EXPECT_EQ(got.code, c.code);
  EXPECT_EQ(got.out, c.out);
  EXPECT_EQ(got.err, c.err);
}

// The file that UserFile names, but relative to the root, as Put and RunCase want it.
const char kUserRel[] = "home/u/.config/zorvik/zorvik.yaml";

// The cases cover usage errors (2), problems with a file (1) and good or harmless outcomes (0),
// where a missing optional file counts as harmless. In UpgradeReport the file mentions every
// option but macos_codesign, and that key's AfterLine of 0 prints as "at the end of the file".
// PathUsedAndShadowed has two files, of which just the first in priority gets the "*". The lambda
// at the end makes the case's name part of the test name, so GoogleTest requires names that are
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunTable,
    ::testing::Values(
        RunCase{"NoArguments", {}, "", {}, 2, "", Usage()},
        RunCase{"Help", {}, "", {"help"}, 0, Usage(), ""},
        RunCase{"DashHelp", {}, "", {"--help"}, 0, Usage(), ""},
        RunCase{"UnknownSubcommand",
                {},
                "",
                {"remove"},
                2,
                "",
                "qob config: unknown subcommand \"remove\"\n" + Usage()},
        RunCase{"PathExtraArgument",
                {},
                "",
                {"path", "extra"},
                2,
                "",
                "qob config path: unexpected argument \"extra\"\n"},
        RunCase{"PathNoFile", {}, "", {"path"}, 0, kNoFileLayers, ""},
        RunCase{"PathUsedAndShadowed",
                {{kUserRel, "a: 1\n"}, {"etc/zorvik/zorvik.yaml", "b: 2\n"}},
                "",
                {"path"},
                0,
                "  {tmp}/wd/zorvik.yaml  (working-directory, missing)\n"
                "* {tmp}/home/u/.config/zorvik/zorvik.yaml  (platform-default, used)\n"
                "  {tmp}/etc/zorvik/zorvik.yaml  (system-directory, exists, shadowed)\n",
                ""},
        RunCase{"PathExplicit",
                {{"c.yaml", ""}},
                "c.yaml",
                {"path"},
                0,
                "* {tmp}/c.yaml  (--config, used)\n"
                "  {tmp}/wd/zorvik.yaml  (working-directory, missing)\n"
                "  {tmp}/home/u/.config/zorvik/zorvik.yaml  (platform-default, missing)\n"
                "  {tmp}/etc/zorvik/zorvik.yaml  (system-directory, missing)\n",
                ""},
        RunCase{"ValidateNoFile",
                {},
                "",
                {"validate"},
                0,
                "no configuration file found -- qob runs on its built-in defaults (\"qob config "
                "path\" lists the locations)\n",
                ""},
        RunCase{"ValidateMissingExplicitFile",
                {},
                "nope.yaml",
                {"validate"},
                1,
                "",
                "qob config validate: config: explicit path {tmp}/nope.yaml does not exist\n"},
        RunCase{"ValidateValid",
                {{kUserRel, "ca_cert: /x.pem\n"}},
                "",
                {"validate"},
                0,
                "configuration {tmp}/home/u/.config/zorvik/zorvik.yaml is valid\n",
                ""},
        RunCase{"ValidateUnknownOption",
                {{kUserRel, "ca_cert: /x.pem\nca_certs: /y.pem\n"}},
                "",
                {"validate"},
                1,
                "",
                "qob: {tmp}/home/u/.config/zorvik/zorvik.yaml: unknown option ca_certs (line 2) "
                "-- ignored, the default applies (a typo? see \"qob config create --full\")\n"
                "qob: configuration {tmp}/home/u/.config/zorvik/zorvik.yaml is otherwise valid, "
                "but has unknown options\n"},
        RunCase{"ValidateInvalid",
                {{"wd/zorvik.yaml", "insecure_store: maybe\n"}},
                "",
                {"validate"},
                1,
                "",
                "qob: configuration {tmp}/wd/zorvik.yaml is invalid: insecure_store: not a "
                "boolean\n"},
        RunCase{"ValidateBadFlag",
                {},
                "",
                {"validate", "--json"},
                2,
                "",
                "flag provided but not defined: -json\nusage: qob config validate\n"},
        RunCase{"CreateBothTemplates",
                {},
                "",
                {"create", "--minimal", "--full"},
                2,
                "",
                "qob config create: --minimal and --full are mutually exclusive\n"},
        RunCase{"CreateOverExistingFile",
                {{kUserRel, "a: 1\n"}},
                "",
                {"create"},
                1,
                "",
                "qob config create: {tmp}/home/u/.config/zorvik/zorvik.yaml already exists -- "
                "use --force to overwrite it, --output to write somewhere else, or \"qob config "
                "upgrade\" to add new options to it\n"},
        RunCase{"CreateOutputNeedsValue",
                {},
                "",
                {"create", "--output"},
                2,
                "",
                "flag needs an argument: -output\n"
                "usage: qob config create [--minimal|--full] [--force] [--output <file>]\n\n"
                "  -force\n"
                "    \toverwrite the file if it already exists\n"
                "  -full\n"
                "    \twrite the fully commented reference configuration\n"
                "  -minimal\n"
                "    \twrite the minimal starter configuration (default)\n"
                "  -output string\n"
                "    \tfile to write (default: --config, else the file the program would use, "
                "else zorvik.yaml in the user config directory -- the system one as root)\n"},
        RunCase{"UpgradeNoFile",
                {},
                "",
                {"upgrade"},
                0,
                "no configuration file found -- nothing to upgrade (\"qob config create\" writes "
                "one)\n",
                ""},
        RunCase{"UpgradeComplete",
                {{kUserRel, Fixture("full.yaml")}},
                "",
                {"upgrade"},
                0,
                "{tmp}/home/u/.config/zorvik/zorvik.yaml: already mentions every option this qob "
                "version knows about\n",
                ""},
        RunCase{"UpgradeNotAMapping",
                {{kUserRel, "- a\n"}},
                "",
                {"upgrade", "--write"},
                1,
                "",
                "qob config upgrade: {tmp}/home/u/.config/zorvik/zorvik.yaml: top level is not a "
                "mapping\n"},
        RunCase{"UpgradeReport",
                {{kUserRel,
                  "registries: []\nca_cert: x\ninsecure_store: true\nsigning:\n"
                  "  auto_sign_keys: file\n  quessa: {}\nhooks: {}\n"}},
                "",
                {"upgrade"},
                0,
                "{tmp}/home/u/.config/zorvik/zorvik.yaml does not mention 1 option(s): "
                "macos_codesign\n"
                "These commented blocks would be added (nothing changes until the \"#\" is "
                "removed):\n"
                "\n"
                "# --- macos_codesign, at the end of the file:\n"
                "# macOS re-signing of installed Mach-O files with a local identity, so that\n"
                "# macOS keeps privacy permissions across updates; ignored on other systems.\n"
                "# macos_codesign:\n"
                "#   identity: \"\"  # SHA-1 of the signing certificate (40 hex digits); empty: "
                "off\n"
                "#   keychain: \"\"\n"
                "#   keychain_password_file: \"\"\n"
                "#   identifier_prefix: \"\"  # empty means local.zorvik\n"
                "\n"
                "Run again with --write to apply.\n",
                ""},
        RunCase{"ShowNoFile",
                {},
                "",
                {"show"},
                0,
                "no configuration file found -- qob runs on its built-in defaults\n",
                ""},
        RunCase{"ShowExplicitFile",
                {{"c.yaml", "ca_cert: /x.pem\nregistries:\n  - name: w\n    password: pw\n"}},
                "c.yaml",
                {"show"},
                0,
                "# qob: effective configuration\n"
                "# layers, lowest priority first: {tmp}/c.yaml\n"
                "ca_cert: \"/x.pem\"                           # {tmp}/c.yaml\n"
                "registries: [{\"name\":\"w\",\"password\":\"<redacted>\"}] # {tmp}/c.yaml\n",
                ""},
        RunCase{"ShowSecrets",
                {{"c.yaml", "registries:\n  - name: w\n    password: pw\n"}},
                "c.yaml",
                {"show", "--show-secrets", "--json"},
                0,
                "[\n  {\n    \"key\": \"registries\",\n    \"value\": [\n      {\n"
                "        \"name\": \"w\",\n        \"password\": \"pw\"\n      }\n    ],\n"
                "    \"source\": \"{tmp}/c.yaml\",\n    \"used\": true\n  }\n]\n",
                ""},
        RunCase{"ShowUnreadable",
                {{kUserRel, "a: [\n"}},
                "",
                {"show"},
                1,
                "",
                "qob config show: config: parse {tmp}/home/u/.config/zorvik/zorvik.yaml: yaml: "
                "line 2: did not find expected node content\n"}),
    [](const auto& info) { return info.param.name; });

// No file exists, so no layer is selected. The working directory is passed over, and user id 1000
// leads to the user directory, which create has to make first.
TEST_F(ConfigCommand, CreateWritesAPrivateFileInAPrivateDirectory) {
  Output got = RunConfig({"create"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out,
            "{tmp}/home/u/.config/zorvik/zorvik.yaml: wrote minimal configuration -- review it, "
            "then run \"qob config validate\"\n");
  EXPECT_EQ(tmp_.Read("home/u/.config/zorvik/zorvik.yaml"), kMinimal);
  // An ordinary user's file may hold passwords, so group and others get no access to it or to its
  // new directory.
  EXPECT_EQ(Mode(UserFile()), 0600u);
  EXPECT_EQ(Mode(tmp_.Path("home/u/.config/zorvik")), 0700u);
}

// The settings path is a link into another directory, as when settings are kept in one place and
// linked. The new text has to land in the linked file, and the link has to survive.
TEST_F(ConfigCommand, CreateForceReplacesTheFileKeepingItsModeAndLink) {
  // 0640 differs from the 0600 of a new file, so the check below can tell a kept mode from a fresh
  // one.
  const std::string real = tmp_.Put("dotfiles/zorvik.yaml", "old: 1\n", 0640);
  // Brings the configuration directory into being, because symlink does not create missing
  // directories.
  tmp_.Put("home/u/.config/zorvik/keep", "");
  ASSERT_EQ(::symlink(real.c_str(), UserFile().c_str()), 0);
  Output got = RunConfig({"create", "--full", "--force"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_THAT(got.out, HasSubstr("wrote full configuration"));
  EXPECT_EQ(tmp_.Read("dotfiles/zorvik.yaml"), Fixture("full.yaml"));
  EXPECT_EQ(Mode(real), 0640u);
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report a regular file even where the
  // link is intact.
  ASSERT_EQ(::lstat(UserFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The steps share one root and build on each other. The first two write to places the default
// search does not visit, so there is still no selected file when root runs create.
TEST_F(ConfigCommand, CreateTargets) {
  // The --config path that does not exist yet is created with its directories.
  Output got = RunConfig({"create"}, tmp_.Path("new/dir/c.yaml"));
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(tmp_.Read("new/dir/c.yaml"), kMinimal);
  // Without a minimal template the full one is written, and called so.
  spec_.Minimal.clear();
  // --minimal is given on purpose: with an empty Minimal it must still produce the full text and
  // the message must say "full".
  got = RunConfig({"create", "--minimal", "--output", tmp_.Path("out.yaml")});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out,
            "{tmp}/out.yaml: wrote full configuration -- review it, then run \"qob "
            "config validate\"\n");
  // Root writes into the system directory, which every user reads.
  uid_ = 0;
  // With user id 0 and no file in use, defaultCreatePath takes the system layer. The text is the
  // full one because Minimal is still empty.
  got = RunConfig({"create"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_THAT(got.out, StartsWith("{tmp}/etc/zorvik/zorvik.yaml: wrote full"));
  // The modes are wider than for a user's file: the group can read the file, and others can enter
  // the directory.
  EXPECT_EQ(Mode(SystemFile()), 0640u);
  EXPECT_EQ(Mode(tmp_.Path("etc/zorvik")), 0755u);
  // So does anyone who names the system file.
  ASSERT_EQ(::unlink(SystemFile().c_str()), 0);
  uid_ = 1000;
  // The old file was removed, so no --force is needed. The user id is 1000 again, which shows that
  // the mode follows from the path and not from who runs the command.
  got = RunConfig({"create", "--output", SystemFile()});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(Mode(SystemFile()), 0640u);
}

// Covers a complete upgrade: the report, the exact new text, the mode, and a second run that finds
// nothing left to do.
TEST_F(ConfigCommand, UpgradeWriteKeepsModeAndLoadsTheSame) {
  const std::string before = Fixture("upgrade/signing.yaml");
  // 0644 is not what create would give a user's file, so a rewrite that ignored the old mode would
  // be noticed.
  tmp_.Put(kUserRel, before, 0644);
  Output got = RunConfig({"upgrade", "--write"});
  EXPECT_EQ(got.code, 0) << got.err;
  // A nested option is reported under its dotted key, here signing.quessa, whose parent section
  // the file already has.
  EXPECT_EQ(got.out,
            "{tmp}/home/u/.config/zorvik/zorvik.yaml: added 4 commented option(s): "
            "insecure_store, signing.quessa, macos_codesign, hooks\n");
  EXPECT_EQ(tmp_.Read(kUserRel), Fixture("upgrade/signing.golden"));
  EXPECT_EQ(Mode(UserFile()), 0644u);
  // The blocks just added are comments and set nothing, yet they count as mentioned. Without that,
  // each further upgrade would add them again.
  EXPECT_EQ(RunConfig({"upgrade"}).out,
            "{tmp}/home/u/.config/zorvik/zorvik.yaml: already mentions every option this qob "
            "version knows about\n");
}

TEST_F(ConfigCommand, UpgradeThatCannotPlaceABlockLeavesTheFile) {
  // The quoted value runs over two lines. In YAML a line put between them would belong to the
  // string, even one that starts with "#", and so change the value.
  const std::string before = "signing:\n  auto_sign_keys: \"file\n    \"\n";
  tmp_.Put(kUserRel, before, 0600);
  Output got = RunConfig({"upgrade", "--write"});
  EXPECT_EQ(got.code, 1);
  EXPECT_THAT(got.err, StartsWith("qob config upgrade: cannot place the added options without "
                                  "changing what the file says: "));
  // The refusal has to come before the write, so the bytes are the same as before.
  EXPECT_EQ(tmp_.Read(kUserRel), before);
  std::vector<base::fs::DirEntry> entries = *base::fs::ReadDir(tmp_.Path("home/u/.config/zorvik"));
  // The one entry is the settings file itself; a second would be the temporary file that is
  // written beside the target.
  EXPECT_EQ(entries.size(), 1u) << "a temporary file was left behind";
}

// Each sub-command word gets the same answer and exit code 0, since Dispatch tests None before it
// runs any of them.
TEST_F(ConfigCommand, NoSettingsFileAtAll) {
  spec_.None = true;
  for (const char* word : {"create", "validate", "upgrade", "path", "show"}) {
    Output got = RunConfig({word});
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, "qob has no configuration file\n");
  }
  // The root starts empty, so a missing "home" shows that create did not even make directories.
  EXPECT_FALSE(base::fs::ReadDir(tmp_.Path("home")).has_value()) << "create wrote something";
  // help is not one of the Subcommands words, so it prints the usual text in spite of None.
  EXPECT_EQ(RunConfig({"help"}).out, Usage());
}

// Supplies the layered functions. Unknown and Used stay empty, so unknown options are looked for
// by scanning each existing layer's file against the Schema.
class LayeredCommand : public ConfigCommand {
 protected:
  LayeredCommand() {
    auto layered = std::make_shared<Layered>();
    // Returns layers_ as it is at the time of the call, so a test fills it after construction. The
    // explicit path is ignored.
    layered->Layers = [this](const std::string&) -> base::Result<std::vector<LayerInfo>> {
      return layers_;
    };
    layered->Load = [this](const std::string&) -> base::Result<Effective> {
      bool any = false;
      for (const LayerInfo& l : layers_) any = any || l.Exists;
      // Wraps ErrNotFound as the contract of Load asks; the "app: " in front shows up in the
      // message that NoLayerRunsOnTheDefaults expects.
      if (!any) return std::unexpected(base::Errorf("app: {}", ErrNotFound));
      // The merged settings are the same whatever the files hold: ca_cert is "x" and comes from
      // "user". The files matter only to the scan for unknown options.
      return Effective{"qob", layers_, config::Map{{"ca_cert", "x"}}, {{"ca_cert", "user"}}, {}};
    };
    layered->Validate = [this](std::string_view yaml) -> base::Error {
      // Records each text it is given, so a test can check both what was validated and how often.
      validated_.emplace_back(yaml);
      return {};
    };
    spec_.Layered = layered;
  }
  std::vector<LayerInfo> layers_;
  std::vector<std::string> validated_;
};

TEST_F(LayeredCommand, PathMarksEveryExistingLayer) {
  // Listed highest priority first, so "system" outranks "user" here. Two files exist and p.yaml
  // does not, while u.yaml holds ca_certs, an option the Schema does not know.
  layers_ = {{"system", tmp_.Put("s.yaml", "ca_cert: /s\n"), "system-directory", true},
             {"project", tmp_.Path("p.yaml"), "working-directory", false},
             {"user", tmp_.Put("u.yaml", "ca_certs: 2\n"), "xdg-environment", true}};
  Output got = RunConfig({"path"});
  EXPECT_EQ(got.code, 0);
  // Unlike in file mode, every existing layer is marked "used", because all of them go into the
  // merged result and none is shadowed.
  EXPECT_EQ(got.out,
            "* system  (system-directory, used)\n"
            "  project  (working-directory, missing)\n"
            "* user  (xdg-environment, used)\n");
  EXPECT_THAT(RunConfig({"help"}).out,
              HasSubstr("  path     list every configuration layer, highest priority first\n"));
  // Unknown options warn, lowest layer first, and do not fail.
  got = RunConfig({"validate"});
  EXPECT_EQ(got.code, 0) << got.err;
  // The warning goes to out and the exit code stays 0, whereas file mode prints to err and exits
  // with 1. The last line names the existing layers from the lowest priority up.
  EXPECT_EQ(got.out,
            "warning: unknown option ca_certs (user, line 1), ignored -- the default applies\n"
            "user + system: valid\n");
  // Validate runs once on the merged settings and not once per file, and it sees them written as
  // YAML.
  EXPECT_EQ(validated_, std::vector<std::string>{"ca_cert: x\n"});
  // Dispatch parses the options of the layered validate itself, so the extra argument ends the
  // call with the usage code.
  EXPECT_EQ(RunConfig({"validate", "x"}).code, 2);
}

TEST_F(LayeredCommand, NoLayerRunsOnTheDefaults) {
  // The only layer does not exist, so Load fails with the wrapped ErrNotFound. Optional is set,
  // which turns this into a run on the defaults.
  layers_ = {{"user", tmp_.Path("u.yaml"), "xdg-environment", false}};
  Output got = RunConfig({"validate"});
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out,
            "no configuration file found -- qob runs on its built-in defaults (\"qob config "
            "path\" lists the locations)\n");
  // One empty text, not an empty list: Validate is still called, and empty bytes ask it to check
  // the built-in defaults.
  EXPECT_EQ(validated_, std::vector<std::string>{""});
  EXPECT_EQ(RunConfig({"path"}).out,
            "  user  (xdg-environment, missing)\n"
            "no configuration file found -- \"qob config create\" writes one\n");
  // With --config, a missing file is a failure.
  got = RunConfig({"validate"}, tmp_.Path("c.yaml"));
  // layers_ is unchanged and Load gives the same error as before. The explicit path alone makes
  // the difference, because a file the user asked for must exist.
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "qob config validate: app: no configuration file found\n");
}

}  // namespace
}  // namespace qob::core::configcmd
