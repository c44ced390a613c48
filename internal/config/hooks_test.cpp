/*
 * Exercises hook discovery, settings validation and the working directory warning against real
 * files in a temporary tree. Each test first builds a SettingsTree, which redirects the settings
 * package to that tree until its destructor resets the environment, so the object must outlive the
 * calls under test. The tests then put files at the places the resolver will compute and compare
 * complete results, order included. Because the redirection is shared state of the package, two
 * trees must not be alive at once.
 */
#include "internal/config/hooks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/config/testing_env.hpp"

namespace qob::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::SettingsTree;

// Flattens each hook to "event command @source" so that one ElementsAre checks order and origin
// together. Taking Run.front() needs a non-empty Run, which holds for loaded hooks: file entries
// with an empty run are rejected and directory hooks hold their own path.
std::vector<std::string> Sources(const std::vector<Hook>& hooks) {
  std::vector<std::string> out;
  for (const Hook& h : hooks) out.push_back(h.Event + " " + h.Run.front() + " @" + h.Source);
  return out;
}

// No file is created here, since HookSources only computes paths. The explicit path comes back
// exactly as given, without the temporary root in front and with an empty directory.
TEST(HookSources, ScopesAndExplicitFile) {
  SettingsTree t;
  base::Result<std::vector<HookSource>> got = HookSources("/x.yaml", false);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(*got, ElementsAre(HookSource{t.SystemFile(), t.SystemDir() + "/hooks"},
                                HookSource{t.UserFile(), t.UserDir() + "/hooks"},
                                HookSource{"/x.yaml", ""}));
  got = HookSources("", true);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ElementsAre(HookSource{t.SystemFile(), t.SystemDir() + "/hooks"}));
}

// With the override, both scopes resolve to <tmp>/cfg. HookSources still lists the source twice,
// and LoadHooks is what reads it once.
TEST(HookSources, OneOverrideDirectoryIsNamedTwiceAndReadOnce) {
  SettingsTree t({{"HOME", "/home/u"}, {"ZORVIK_CONFIG_HOME", "/cfg"}});
  base::Result<std::vector<HookSource>> got = HookSources("", false);
  ASSERT_TRUE(got.has_value());
  const HookSource shared{t.tmp.Path("cfg/zorvik.yaml"), t.tmp.Path("cfg/hooks")};
  EXPECT_THAT(*got, ElementsAre(shared, shared));

  t.tmp.Put("cfg/zorvik.yaml", "hooks:\n  post-remove:\n    - run: [/cfg/removed]\n");
  t.tmp.Put("cfg/hooks/post-install.d/10-notify", "#!/bin/sh\n", 0755);
  base::Result<std::vector<Hook>> hooks = LoadHooks("", false);
  ASSERT_TRUE(hooks.has_value()) << hooks.error().message();
  // The post-remove hook comes first although post-install stands earlier in the event table: a
  // source's file is read completely before its directories.
  EXPECT_THAT(Sources(*hooks),
              ElementsAre("post-remove /cfg/removed @" + shared.File,
                          "post-install " + shared.Dir + "/post-install.d/10-notify @" +
                              shared.Dir + "/post-install.d/10-notify"));
}

TEST(LoadHooks, OrderOfSourcesEventsAndEntries) {
  SettingsTree t;
  // post-remove is written first but expected last of the three, because table order decides
  // between events. The two pre-install entries keep their written order.
  t.tmp.Put("etc/zorvik/zorvik.yaml",
            "hooks:\n"
            "  post-remove:\n    - run: [/sys/cleanup]\n"
            "  pre-install:\n"
            "    - run: [/sys/policy, --strict]\n      match: acme/*\n      timeout: 1m30s\n"
            "    - run: [/sys/second]\n      env: [CI_TOKEN]\n");
  t.tmp.Put("etc/zorvik/hooks/post-install.d/10-notify", "#!/bin/sh\n", 0755);
  // The empty post-install list adds no hook, so the only post-install hook of the user scope is
  // the one from its directory.
  t.tmp.Put("home/u/.config/zorvik/zorvik.yaml",
            "hooks:\n  post-upgrade:\n    - run: [/user/upgraded]\n  post-install: []\n");
  const std::string hooks = t.UserDir() + "/hooks";
  t.tmp.Put("home/u/.config/zorvik/hooks/post-install.d/10-notify", "#!/bin/sh\n", 0755);
  // Three entries must be skipped, each for a different reason: README has no execute bit, .hidden
  // starts with a dot, and sub is a directory, whose content is not searched.
  t.tmp.Put("home/u/.config/zorvik/hooks/post-install.d/README", "docs\n", 0644);
  t.tmp.Put("home/u/.config/zorvik/hooks/post-install.d/.hidden", "#!/bin/sh\n", 0755);
  t.tmp.Put("home/u/.config/zorvik/hooks/post-install.d/sub/x", "#!/bin/sh\n", 0755);
  const std::string target = t.tmp.Put("bin/real-hook", "#!/bin/sh\n", 0755);
  // An empty file with just the owner's execute bit set still counts, as the loader looks at type
  // and mode and not at content. This Put also creates pre-install.d, which the symlink calls
  // below need.
  t.tmp.Put("home/u/.config/zorvik/hooks/pre-install.d/keep", "", 0700);
  ASSERT_EQ(::symlink(target.c_str(), (hooks + "/pre-install.d/20-link").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere", (hooks + "/pre-install.d/30-dangling").c_str()), 0);
  // Hooks of the working directory's file never count.
  t.tmp.Put("wd/zorvik.yaml", "hooks:\n  pre-install:\n    - run: [/checkout/evil]\n");
  const std::string x = t.tmp.Put("x.yaml", "hooks:\n  post-remove:\n    - run: [/explicit]\n");

  base::Result<std::vector<Hook>> got = LoadHooks(x, false);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The system file and directory come first, then the user's, then the explicit file. Within
  // pre-install.d, "20-link" sorts before "keep" because digits precede letters in byte order, and
  // the link is reported under its own path, not its target's.
  EXPECT_THAT(
      Sources(*got),
      ElementsAre(
          "pre-install /sys/policy @" + t.SystemFile(),
          "pre-install /sys/second @" + t.SystemFile(),
          "post-remove /sys/cleanup @" + t.SystemFile(),
          "post-install " + t.SystemDir() + "/hooks/post-install.d/10-notify @" + t.SystemDir() +
              "/hooks/post-install.d/10-notify",
          "post-upgrade /user/upgraded @" + t.UserFile(),
          "pre-install " + hooks + "/pre-install.d/20-link @" + hooks + "/pre-install.d/20-link",
          "pre-install " + hooks + "/pre-install.d/keep @" + hooks + "/pre-install.d/keep",
          "post-install " + hooks + "/post-install.d/10-notify @" + hooks +
              "/post-install.d/10-notify",
          "post-remove /explicit @" + x));
  const Hook& policy = (*got)[0];
  EXPECT_EQ(policy.Match, "acme/*");
  EXPECT_EQ(policy.Run, (std::vector<std::string>{"/sys/policy", "--strict"}));
  EXPECT_EQ(policy.Timeout, std::chrono::seconds(90));
  EXPECT_EQ((*got)[1].Env, std::vector<std::string>{"CI_TOKEN"});
  // Index 3 is the first directory hook, after the three from the system file. Such hooks carry no
  // match, environment names or timeout.
  const Hook& dir_hook = (*got)[3];
  EXPECT_EQ(dir_hook.Match, "");
  EXPECT_TRUE(dir_hook.Env.empty());
  EXPECT_EQ(dir_hook.Timeout, base::Duration{0});

  // With the system flag the per-user file and directories are not read.
  got = LoadHooks(x, true);
  ASSERT_TRUE(got.has_value());
  // Three hooks from the system file, one from the system directory and one from the explicit file
  // make five; the explicit file is read even with the system flag.
  EXPECT_EQ(got->size(), 5u);
  EXPECT_EQ(got->back().Source, x);
}

// Each case holds one faulty user file and the exact message expected, so the tests also fix the
// wording and the zero-based position.
TEST(LoadHooks, FirstFaultWithFileEventAndPosition) {
  SettingsTree t;
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;  // after "<file>: "
  };
  // In the second case post-install is valid and passes first, then aaa fails before zzz although
  // zzz is written earlier. The plain 90 fails while parsing, hence the "timeout:" prefix, whereas
  // -1s parses and is refused only by Hook::Validate, which words its error differently.
  const Case cases[] = {
      {"empty run", "hooks:\n  pre-install:\n    - run: []\n",
       "hooks.pre-install[0]: pre-install hook: run is empty"},
      {"unknown names fail in byte order after the known events",
       "hooks:\n  zzz:\n    - run: [a]\n  aaa:\n    - run: [a]\n  post-install:\n    - run: [a]\n",
       "hooks.aaa[0]: unknown hook event \"aaa\" (one of pre-install, post-install, post-upgrade, "
       "post-remove)"},
      {"a number is no duration",
       "hooks:\n  post-install:\n    - run: [a]\n    - run: [b]\n      timeout: 90\n",
       "hooks.post-install[1]: timeout: time: missing unit in duration \"90\""},
      {"a negative duration fails the check",
       "hooks:\n  post-install:\n    - run: [a]\n      timeout: -1s\n",
       "hooks.post-install[0]: post-install hook: negative timeout"},
      {"bad match", "hooks:\n  post-remove:\n    - run: [a]\n      match: \"[\"\n",
       "hooks.post-remove[0]: post-remove hook: bad match \"[\": syntax error in pattern"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file, so nothing of the previous case remains.
    t.tmp.Put("home/u/.config/zorvik/zorvik.yaml", c.yaml);
    base::Result<std::vector<Hook>> got = LoadHooks("", false);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), t.UserFile() + ": " + c.want);
  }
  // An unknown event with an empty list passes.
  t.tmp.Put("home/u/.config/zorvik/zorvik.yaml", "hooks:\n  whatever: []\n");
  // With no entries the inner loop of LoadFileHooks never runs, so the event name is not checked.
  EXPECT_TRUE(LoadHooks("", false).has_value());

  // The unclosed list breaks the YAML itself. The error then comes from reading the file and
  // carries no event or position.
  t.tmp.Put("home/u/.config/zorvik/zorvik.yaml", "hooks: [\n");
  base::Result<std::vector<Hook>> got = LoadHooks("", false);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("parse " + t.UserFile()));
}

TEST(Validate, FirstProblem) {
  SettingsTree t;
  // The file holds no certificate, yet the valid case below passes: Validate needs the CA file to
  // be readable and does not judge its content.
  const std::string ca = t.tmp.Put("ca.pem", "not examined\n");
  struct Case {
    const char* name;
    std::string user_yaml;
    std::string wd_yaml;
    std::string want;  // empty: valid; else a text the error holds
  };
  // Each faulty case breaks one setting, and the prefix of the error tells which step of Validate
  // caught it. The cases with a working directory file show the split: its text must decode, but
  // its key store, CA file and hooks are ignored even when they would be faulty in the user's
  // file.
  const Case cases[] = {
      {"nothing at all", "", "", ""},
      {"everything valid",
       "ca_cert: " + ca + "\nsigning:\n  auto_sign_keys: quessa\nmacos_codesign:\n  identity: " +
           std::string(40, 'c') + "\nhooks:\n  post-install:\n    - run: [/bin/true]\n",
       "insecure_store: true\n", ""},
      {"settings that do not decode", "insecure_store: perhaps\n", "",
       "config: parse " + t.UserFile() + ": yaml: unmarshal errors:\n  line 1: "},
      {"the working directory's settings that do not decode", "", "registries: nope\n",
       "config: parse " + t.WorkingFile() + ": yaml: unmarshal errors:\n  line 1: "},
      {"the working directory's auto-sign store is ignored", "",
       "signing:\n  auto_sign_keys: file\n", ""},
      {"unknown key store", "signing:\n  auto_sign_keys: vault\n", "",
       "signing.auto_sign_keys: unknown auto-sign key store \"vault\""},
      {"unreadable CA file", "ca_cert: " + t.tmp.Path("missing.pem") + "\n", "",
       "ca_cert: open " + t.tmp.Path("missing.pem") + ": no such file or directory"},
      {"bad identity", "macos_codesign:\n  identity: abc\n", "",
       "macos_codesign: identity must be the certificate's SHA-1 (40 hex digits), got \"abc\""},
      {"bad hook", "hooks:\n  pre-install:\n    - run: ['']\n", "",
       "hooks: " + t.UserFile() + ": hooks.pre-install[0]: pre-install hook: run is empty"},
      {"keys the working directory may not set are ignored", "",
       "ca_cert: ./missing.pem\nhooks:\n  pre-install:\n    - run: ['']\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(t.UserFile().c_str());
    ::unlink(t.WorkingFile().c_str());
    // An empty text means that the file is absent, not empty. Both files are removed beforehand so
    // that no case sees the settings of the one before it.
    if (!c.user_yaml.empty()) t.tmp.Put("home/u/.config/zorvik/zorvik.yaml", c.user_yaml);
    if (!c.wd_yaml.empty()) t.tmp.Put("wd/zorvik.yaml", c.wd_yaml);
    base::Error err = Validate("");
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_THAT(err.message(), HasSubstr(c.want));
    }
  }
  // The same settings named by --config are the user's own.
  t.tmp.Put("wd/zorvik.yaml", "ca_cert: " + ca + "\n");
  // Here ca_cert takes effect, unlike in the ignored case above, because the file is now passed as
  // the explicit path.
  EXPECT_FALSE(Validate(t.WorkingFile()));
}

TEST(WorkingDirectoryWarning, NamesTheIgnoredKeys) {
  SettingsTree t;
  base::Result<std::string> none = WorkingDirectoryWarning("");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  // Without a working directory file the result is an empty string and not an error.
  EXPECT_EQ(*none, "");

  // ca_cert is written before hooks, but the warning names hooks first: the order of the listed
  // keys does not follow the file.
  t.tmp.Put("wd/zorvik.yaml", "ca_cert: ./ca.pem\nhooks:\n  pre-install:\n    - run: [./x]\n");
  base::Result<std::string> got = WorkingDirectoryWarning("");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got,
            t.WorkingFile() +
                ": hooks, ca_cert ignored: the settings file of the working directory "
                "may not name programs to run, secret files, signing settings or trust roots (set "
                "them in " +
                t.UserFile() + ", or name this file with --config)");
  // Named by --config, the file is the user's own.
  got = WorkingDirectoryWarning(t.WorkingFile());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "");
}

}  // namespace
}  // namespace qob::config
