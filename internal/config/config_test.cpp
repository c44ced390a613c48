/*
 * Checks how the settings are loaded, read, changed and printed, mostly by comparing whole
 * records, file texts and error messages. Tests that touch files or the home directory first build
 * a SettingsTree, put YAML under its etc, home/u and wd directories, and then call the config
 * functions, which see those directories as the system, user and working-directory layers. The
 * tests of the registry commands read the per-user file back, so its exact text is part of what is
 * checked. Error wording is compared too, so rewording a message in the package means changing it
 * here.
 */
#include "internal/config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/config/schema.hpp"
#include "internal/config/testing_env.hpp"

namespace qob::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::SettingsTree;

// The mask drops the file type bits, so the result compares directly with a value such as 0600. It
// keeps the set-id and sticky bits, so one of those set by mistake would also fail the comparison.
mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The four files are written from the weakest layer to the strongest: system, user, working
// directory, explicit path. Each later one overrides what it shares with an earlier one.
TEST(Load, MergesEveryLayer) {
  SettingsTree t;
  t.tmp.Put("etc/zorvik/zorvik.yaml",
            "registries:\n  - name: sys\n    registry: sys.example\n"
            "signing:\n  quessa:\n    bin: /usr/bin/quessa\n");
  t.tmp.Put("home/u/.config/zorvik/zorvik.yaml",
            "signing:\n  auto_sign_keys: quessa\ninsecure_store: false\n"
            "macos_codesign:\n  identity: " +
                std::string(40, 'a') + "\n");
  t.tmp.Put("wd/zorvik.yaml", "registries:\n  - name: wd\n    registry: wd.example\n");
  const std::string x = t.tmp.Put("x.yaml", "insecure_store: true\n");
  base::Result<Config> c = Load(x);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // A list is replaced whole by the stronger layer, not joined: the system file's entry sys is
  // gone and only wd is left.
  EXPECT_THAT(c->Registries, ElementsAre(Registry{"wd", "wd.example", "", ""}));
  // The explicit file's true wins over the user file's false.
  EXPECT_EQ(c->InsecureStore, true);
  ASSERT_TRUE(c->Signing.has_value());
  // Records, unlike lists, merge key by key: auto_sign_keys comes from the user file while
  // quessa.bin survives from the system file inside the same signing record.
  EXPECT_EQ(c->Signing->AutoSignKeys, "quessa");
  EXPECT_EQ(QuessaSettings(*c).Bin, "/usr/bin/quessa");
  EXPECT_EQ(MacSignConfig(*c).Identity, std::string(40, 'a'));
}

// Missing layers are no error. The comparison with Config{} also requires the optional fields to
// stay absent, so a default of false written into InsecureStore would fail here.
TEST(Load, NoFilesGiveEmptySettings) {
  SettingsTree t;
  base::Result<Config> c = Load("");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(*c, Config{});
}

TEST(Load, Failures) {
  SettingsTree t;
  // Only the explicit path has to exist; the same absence in another layer is passed over.
  base::Result<Config> c = Load(t.tmp.Path("missing.yaml"));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(),
            "config: explicit path " + t.tmp.Path("missing.yaml") + " does not exist");

  // A file that cannot be decoded is named, with its own line and value,
  // the working directory's too.
  const std::string user =
      t.tmp.Put("home/u/.config/zorvik/zorvik.yaml", "registries: []\ninsecure_store: sometimes\n");
  c = Load("");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "config: parse " + user +
                                     ": yaml: unmarshal errors:\n"
                                     "  line 2: cannot unmarshal !!str `sometimes` into bool");

  t.tmp.Put("home/u/.config/zorvik/zorvik.yaml", "registries: {a: 1}\n");
  c = Load("");
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().message(), HasSubstr("cannot unmarshal !!map into []config.Registry"));

  // The user file is made decodable again first, so that the failure below can only come from the
  // working directory's file.
  t.tmp.Put("home/u/.config/zorvik/zorvik.yaml", "registries: []\n");
  t.tmp.Put("wd/zorvik.yaml", "\nregistries: nope\n");
  c = Load("");
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().message(),
              HasSubstr("config: parse " + t.WorkingFile() +
                        ": yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `nope`"));
}

// Both the user file and the checkout set ca_cert and quessa.bin, so the checks tell a key that
// was ignored from one that was merely absent elsewhere.
TEST(Load, WorkingDirectoryCannotChooseProgramsSecretsOrRoots) {
  SettingsTree t;
  t.tmp.Put("home/u/.config/zorvik/zorvik.yaml",
            "ca_cert: /user/ca.pem\nsigning:\n  quessa:\n    bin: /usr/bin/quessa\n");
  t.tmp.Put("wd/zorvik.yaml",
            "ca_cert: /checkout/ca.pem\n"
            "insecure_store: true\n"
            "signing:\n  auto_sign_keys: quessa\n  quessa:\n    bin: ./evil\n    config: ./q.yaml\n"
            "macos_codesign:\n  identity: " +
                std::string(40, 'b') +
                "\n  keychain: ./k.keychain\n  keychain_password_file: ./pw\n"
                "hooks:\n  pre-install:\n    - run: [./evil]\n");
  base::Result<Config> c = Load("");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->CACert, "/user/ca.pem");
  EXPECT_EQ(c->InsecureStore, std::nullopt);  // no plain-file passwords chosen by a checkout
  // Nor which store the signing keys come from.
  EXPECT_EQ(c->Signing->AutoSignKeys, "");
  // The checkout's quessa record is dropped as a whole: bin stays the user's, and config stays
  // empty although only the checkout sets it.
  EXPECT_EQ(QuessaSettings(*c), (Quessa{"/usr/bin/quessa", ""}));
  // The filter works on single keys inside macos_codesign: identity is taken from the checkout,
  // while keychain and keychain_password_file are not.
  EXPECT_EQ(MacSignConfig(*c), (MacSignSettings{std::string(40, 'b'), "", "", ""}));
  EXPECT_TRUE(c->Hooks.empty());

  base::Result<IgnoredKeys> ignored = IgnoredWorkingDirectoryKeys("");
  ASSERT_TRUE(ignored.has_value());
  EXPECT_EQ(ignored->Path, t.WorkingFile());
  // The checkout file above sets every untrusted key, so the whole list must come back in its own
  // order. A key added to UntrustedKeys() has to be added to that YAML as well, or this comparison
  // fails.
  EXPECT_EQ(ignored->Keys, UntrustedKeys());

  // The same file named by --config is the user's choice: everything is taken.
  c = Load(t.WorkingFile());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->CACert, "/checkout/ca.pem");
  EXPECT_EQ(c->InsecureStore, true);
  EXPECT_EQ(QuessaSettings(*c), (Quessa{"./evil", "./q.yaml"}));
  EXPECT_EQ(c->Hooks.size(), 1u);
}

TEST(ReadOptional, MissingMalformedAndUnknown) {
  SettingsTree t;
  base::Result<Config> c = readOptional(t.tmp.Path("none.yaml"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, Config{});

  const std::string bad = t.tmp.Put("bad.yaml", "registries: [\n");
  c = readOptional(bad);
  ASSERT_FALSE(c.has_value());
  // Only the prefix is compared for broken syntax, which leaves the parser's own wording and line
  // free. The type error below is compared in full.
  EXPECT_THAT(c.error().message(), ::testing::StartsWith("parse " + bad + ": yaml: line "));

  const std::string typed = t.tmp.Put("typed.yaml", "\n\nca_cert: [a]\n");
  c = readOptional(typed);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "parse " + typed +
                                     ": yaml: unmarshal errors:\n"
                                     "  line 3: cannot unmarshal !!seq into string");

  c = readOptional(t.tmp.Put("unknown.yaml", "colour: blue\nca_cert: /x\n"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->CACert, "/x");

  // The path is the temporary directory itself. It exists but cannot be read as a file, so the
  // result is a read error rather than the empty record that a missing file gives.
  c = readOptional(t.tmp.path());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "read " + t.tmp.path() + ": is a directory");
}

TEST(AutoSignKeys, EnvironmentThenFile) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> file;  // signing.auto_sign_keys; nullopt: no signing
    std::string want;                 // or the error
  };
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, "file"},
      {"environment wins", "quessa", "file", "quessa"},
      {"empty environment counts as unset", "", "quessa", "quessa"},
      {"empty setting", std::nullopt, "", "file"},
      {"case matters", std::nullopt, "File",
       "signing.auto_sign_keys: unknown auto-sign key store \"File\" (want \"file\" or "
       "\"quessa\")"},
      {"bad environment", "vault", "file",
       "$QOB_AUTO_SIGN_KEYS: unknown auto-sign key store \"vault\" (want \"file\" or \"quessa\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    // An absent signing record and one with an empty auto_sign_keys are separate cases here, and
    // both must end as "file".
    if (c.file) cfg.Signing = Signing{*c.file, std::nullopt};
    base::Result<std::string> got =
        AutoSignKeys(cfg, [&](const std::string& name) -> std::optional<std::string> {
          EXPECT_EQ(name, "QOB_AUTO_SIGN_KEYS");
          return c.env;
        });
    // One column serves both outcomes: the chosen store on success, the message on failure. The
    // message starts with the source that held the bad value, either the variable or the settings
    // key.
    EXPECT_EQ(got.has_value() ? *got : got.error().message(), c.want);
  }
}

TEST(ExpandHome, LeadingTildeSlashOnly) {
  SettingsTree t;
  const std::pair<const char*, const char*> cases[] = {
      {"~/Library/Keychains/x.keychain-db", "/home/u/Library/Keychains/x.keychain-db"},
      {"~/a//b/../c", "/home/u/a/c"},
      {"~", "~"},
      {"~bob/x", "~bob/x"},
      {"/abs/~/x", "/abs/~/x"},
      {"rel", "rel"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(expandHome(in), want) << in;

  // Home has to be a function that returns nothing. A null function would mean $HOME, and the path
  // would then be expanded with the real home.
  SetEnvironment({{}, ".", [] { return std::optional<std::string>(); }});
  EXPECT_EQ(expandHome("~/x"), "~/x");
}

TEST(MacSign, SettingsWithHomeExpanded) {
  SettingsTree t;
  Config c;
  EXPECT_EQ(MacSignConfig(c), MacSignSettings{});
  // Only the two paths start with "~/" and change; the identity and the prefix must pass through
  // as they are.
  c.MacOSCodesign = MacOSCodesign{"id", "~/k.keychain-db", "~/pw", "local.me."};
  EXPECT_EQ(MacSignConfig(c),
            (MacSignSettings{"id", "/home/u/k.keychain-db", "/home/u/pw", "local.me."}));
}

TEST(Marshal, FieldOrderOmissionsAndIndentation) {
  Config c;
  // The fields are filled in reverse of the output order, to show that the text follows the
  // record's order and not that of assignment. Events are sorted by name, so post-install comes
  // before pre-install.
  c.Hooks["post-install"] = {HookEntry{"acme/*", {"/usr/bin/notify", "--quiet"}, {}, "30s"}};
  c.Hooks["pre-install"] = {HookEntry{"", {"/bin/check"}, {"CI_TOKEN"}, ""}};
  // A present but empty record must still be written, as "macos_codesign: {}", because absent and
  // present differ when the text is read back. The false set below is kept for the same reason.
  c.MacOSCodesign = MacOSCodesign{};
  c.Signing = Signing{"", Quessa{"/usr/bin/quessa", ""}};
  c.InsecureStore = false;
  c.CACert = "/etc/ssl/extra.pem";
  c.Registries = {{"work", "registry.example.com:5000", "bob", "s3cret"},
                  {"hub", "ghcr.io", "", ""}};
  EXPECT_EQ(Marshal(c),
            "registries:\n"
            "    - name: work\n"
            "      registry: registry.example.com:5000\n"
            "      username: bob\n"
            "      password: s3cret\n"
            "    - name: hub\n"
            "      registry: ghcr.io\n"
            "ca_cert: /etc/ssl/extra.pem\n"
            "insecure_store: false\n"
            "signing:\n"
            "    quessa:\n"
            "        bin: /usr/bin/quessa\n"
            "macos_codesign: {}\n"
            "hooks:\n"
            "    post-install:\n"
            "        - match: acme/*\n"
            "          run:\n"
            "              - /usr/bin/notify\n"
            "              - --quiet\n"
            "          timeout: 30s\n"
            "    pre-install:\n"
            "        - run:\n"
            "              - /bin/check\n"
            "          env:\n"
            "              - CI_TOKEN\n");
  EXPECT_EQ(Marshal(Config{}), "{}\n");

  // What is written reads back as the same record, odd texts included.
  c.Registries.push_back({"yes", "true", "0755", "pass: word #1"});
  SettingsTree t;
  const std::string path = t.tmp.Path("round.yaml");
  ASSERT_FALSE(writeUserConfig(path, c));
  // Unquoted, texts such as true or 0755 could be read back as a bool or a number, and ": " and "
  // #" would split or cut the password. Equality therefore depends on the writer quoting them.
  EXPECT_EQ(readOptional(path), c);
}

TEST(ToJSON, PasswordsAreLeftOut) {
  Config c;
  c.Registries = {{"a", "r.example", "bob", "hunter2"}, {"b", "s.example", "", ""}};
  c.InsecureStore = false;
  base::Result<std::string> text = base::json::Encode(ToJSON(c));
  ASSERT_TRUE(text.has_value());
  // The second entry shows that an empty username is left out as well, while a present false
  // stays. The password's key is missing altogether, not masked.
  EXPECT_EQ(*text,
            "{\n  \"registries\": [\n"
            "    {\n      \"name\": \"a\",\n      \"registry\": \"r.example\",\n"
            "      \"username\": \"bob\"\n    },\n"
            "    {\n      \"name\": \"b\",\n      \"registry\": \"s.example\"\n    }\n  ],\n"
            "  \"insecure_store\": false\n}");
  text = base::json::Encode(ToJSON(c, /*show_secrets=*/true));
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr("\"password\": \"hunter2\""));
}

TEST(AddRegistries, CreatesAndMergesThePerUserFile) {
  SettingsTree t;
  // Neither the file nor its directory has been put there, so this call has to create both, with
  // the modes checked below.
  base::Result<std::string> path = AddRegistries({{"work", "w.example", "bob", "pw"}});
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, t.UserFile());
  EXPECT_EQ(Mode(t.UserFile()), 0600);
  EXPECT_EQ(Mode(t.UserDir()), 0700);

  // A commented file with other keys: comments and order go, keys stay.
  t.tmp.Put("home/u/.config/zorvik/zorvik.yaml",
            "# my settings\nca_cert: /ca.pem\nregistries:\n"
            "  - name: work\n    registry: w.example\n    username: bob\n    password: pw\n"
            "  - name: other\n    registry: o.example\n",
            0644);
  // The new name is passed first, yet the result keeps work in its old place and appends new at
  // the end. Replacing work whole also drops its username and password, since the passed entry has
  // none.
  path = AddRegistries({{"new", "n.example", "", ""}, {"work", "w2.example", "", ""}});
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(t.tmp.Read("home/u/.config/zorvik/zorvik.yaml"),
            "registries:\n"
            "    - name: work\n      registry: w2.example\n"
            "    - name: other\n      registry: o.example\n"
            "    - name: new\n      registry: n.example\n"
            "ca_cert: /ca.pem\n");
  // The file was put there with mode 0644, so an update must tighten the mode and not carry over
  // the old one.
  EXPECT_EQ(Mode(t.UserFile()), 0600);

  // A malformed file stops the change and stays as it was.
  t.tmp.Put("home/u/.config/zorvik/zorvik.yaml", "registries: [\n");
  // The read has to fail before anything is written; going on with an empty record would wipe the
  // user's entries.
  path = AddRegistries({{"x", "x.example", "", ""}});
  ASSERT_FALSE(path.has_value());
  EXPECT_THAT(path.error().message(), ::testing::StartsWith("parse " + t.UserFile()));
  EXPECT_EQ(t.tmp.Read("home/u/.config/zorvik/zorvik.yaml"), "registries: [\n");
}

TEST(RenameRegistry, Rules) {
  SettingsTree t;
  const std::string file =
      "registries:\n    - name: a\n      registry: a.example\n    - name: b\n      registry: "
      "b.example\n";
  struct Case {
    const char* name;
    std::string from, to;
    std::string error;  // empty: success
    std::string want_file;
  };
  // The case from zz to b breaks two rules at once and fixes their order: the taken new name is
  // reported before the missing old one.
  const Case cases[] = {
      {"empty new name", "a", "", "new name must not be empty", file},
      {"to an existing name, even from a missing one", "zz", "b",
       "a registry named \"b\" already exists", file},
      {"unknown old name", "zz", "c", "no registry named \"zz\"", file},
      {"rename", "a", "c", "",
       "registries:\n    - name: c\n      registry: a.example\n    - name: b\n      registry: "
       "b.example\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.tmp.Put("home/u/.config/zorvik/zorvik.yaml", file);
    base::Result<std::string> path = RenameRegistry(c.from, c.to);
    if (c.error.empty()) {
      ASSERT_TRUE(path.has_value()) << path.error().message();
      EXPECT_EQ(*path, t.UserFile());
    } else {
      ASSERT_FALSE(path.has_value());
      EXPECT_EQ(path.error().message(), c.error);
    }
    // Checked after failures too: a refused rename must leave the text byte for byte as it was.
    EXPECT_EQ(t.tmp.Read("home/u/.config/zorvik/zorvik.yaml"), c.want_file);
  }

  // The same name succeeds without reading or writing, file or not.
  t.tmp.Put("home/u/.config/zorvik/zorvik.yaml", "not: [yaml\n");
  // The file is malformed on purpose. Any attempt to read it would end in a parse error, so
  // success shows that equal names return early.
  base::Result<std::string> same = RenameRegistry("a", "a");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(t.tmp.Read("home/u/.config/zorvik/zorvik.yaml"), "not: [yaml\n");
}

// List positions count from 0, so the second registry is registries[1]. Event names under hooks
// are free keys and are not reported, but the fields of each hook are checked. Results come in the
// order of the text, with lines counted from 1.
TEST(SettingsSchema, UnknownKeysWithTheirLines) {
  base::Result<std::vector<core::config::UnknownKey>> got = core::config::UnknownKeys(
      "registries:\n"
      "  - name: a\n"
      "    registry: r\n"
      "  - name: b\n"
      "    pasword: x\n"
      "signing:\n"
      "  quessa:\n"
      "    binary: /q\n"
      "hooks:\n"
      "  post-install:\n"
      "    - run: [x]\n"
      "      matches: y\n"
      "insecure-store: true\n",
      &SettingsSchema());
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ElementsAre(core::config::UnknownKey{"registries[1].pasword", 5, ""},
                                core::config::UnknownKey{"signing.quessa.binary", 8, ""},
                                core::config::UnknownKey{"hooks.post-install[0].matches", 12, ""},
                                core::config::UnknownKey{"insecure-store", 13, ""}));
}

}  // namespace
}  // namespace qob::config
