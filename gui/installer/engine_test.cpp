#include "gui/installer/engine.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/path.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::gui::installer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Args = std::vector<std::string>;

// What the fake qob answers to one command.
struct Answer {
  std::vector<std::string> lines;  // standard output
  std::string error;               // non-empty: the run fails with it
  int code = 1;                    // the exit status of a failing run
};

// A Runner that records every argument vector and answers from a table by
// the vector; a command without an answer succeeds silently.
struct FakeQob {
  std::map<Args, Answer> answers;
  std::vector<Args> calls;

  Runner runner() {
    return [this](const base::Context&, const Args& args, const LineHandler& line) {
      calls.push_back(args);
      auto it = answers.find(args);
      if (it == answers.end()) return base::Error();
      for (const std::string& l : it->second.lines) {
        if (line) line(l);
      }
      if (it->second.error.empty()) return base::Error();
      return base::WithPayload(it->second.error, base::exec::ExitError{.code = it->second.code});
    };
  }
};

// Puts an executable file at path (an existing folder's), renamed into
// place whole as the engine's tool copies are.
base::Error putExecutable(const std::string& path, std::string_view data) {
  return base::fs::WriteFileAtomic(path, data, 0755);
}

const Args kInstall = {"install", "--trust", "--progress", "json", "acme/tool:latest"};
const Args kList = {"list", "--json"};
const Args kBrowse = {"browse", "--json", "acme/tool:latest"};
const Args kPrune = {"prune"};
const Args kCachePrune = {"cache", "prune"};
const Args kSetupApply = {"setup", "apply", "--yes"};
// The check after setup; the fixture answers it with an empty plan.
const Args kSetupPlan = {"setup", "plan", "--json", "acme/tool"};
// A digest of its own for each version.
std::string digestOf(const std::string& version) {
  std::string hex(64, '0');
  for (size_t i = 0; i < version.size(); ++i) hex[i] = "0123456789abcdef"[version[i] % 16];
  return "sha256:" + hex;
}
// What the channel's tag names, as "browse --json" prints it.
Answer channel(const std::string& version) {
  return {{R"([{"tag":"latest","digest":")" + digestOf(version) + R"(","version":")" + version +
           R"("}])"}};
}
// The install of exactly the version the channel named.
Args installDigest(const std::string& version) {
  return {"install", "--trust", "--progress", "json", "acme/tool@" + digestOf(version)};
}
Args relink(const std::string& version) { return {"link", "--force", "acme/tool@" + version}; }
const Args kPolicyShow = {"trust", "policy", "show", "--json"};
Args trustRule(const std::string& capability) {
  return {"trust",        "policy",   "allow", "--namespace",     "acme/tool",
          "--capability", capability, "--key", "1122334455667788"};
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("HOME", tmp.path());
    Recipe r{.Product = "Acme Tool",
             .ID = "dev.acme.tool",
             .Package = "acme/tool",
             .Channel = "latest",
             .Key = "1122334455667788",
             .Start = "tool",
             .Options = {{.Key = "docs", .Label = "Docs", .Default = true},
                         {.Key = "beta", .Label = "Beta"}}};
    base::Result<Engine> e = NewEngine(r);
    ASSERT_TRUE(e) << e.error().message();
    engine = std::move(*e);
    engine.Run = fake.runner();
    // The fake tool copies are no programs: every one counts as running here.
    engine.Probe = [](const base::Context&, const std::string&) { return base::Error(); };
    fake.answers[kSetupPlan] = {{"[]"}};
    fake.answers[kList] = {{"[]"}};
    engine.Clock = base::FixedClock(base::Time::Date(2026, 1, 2, 3, 4, 5, 500000000));
    engine.Warn = [this](const std::string& m) { warnings.push_back(m); };
    engine.PollInterval = std::chrono::milliseconds(5);
  }

  // RefreshTools under the root's lock, which is let go again.
  base::Error refreshTools(const std::string& installer, const std::string& qob) {
    base::Result<std::optional<RootLock>> lock = engine.LockRoot(base::Background(), nullptr);
    if (!lock) return lock.error();
    return engine.RefreshTools(**lock, installer, qob);
  }

  std::string settingsText() {
    return base::fs::ReadFile(engine.Root + "/installer.json").value_or("");
  }

  Report recorder() {
    return [this](const Event& e) { events.push_back(e); };
  }

  tests::support::TempDir tmp;
  tests::support::ScopedEnv env;
  Engine engine;
  FakeQob fake;
  std::vector<Event> events;
  std::vector<std::string> warnings;
};

TEST_F(EngineTest, RootAndPaths) {
  EXPECT_EQ(engine.Root, tmp.path() + "/Library/Application Support/Acme Tool");
  EXPECT_EQ(engine.QobPath(), engine.Root + "/installer/qob");
  EXPECT_EQ(engine.InstallerPath(), engine.Root + "/installer/qob-installer");
  engine.OS = "windows";
  EXPECT_EQ(engine.QobPath(), engine.Root + "/installer/qob.exe");
  EXPECT_EQ(engine.InstallerPath(), engine.Root + "/installer/qob-installer.exe");
}

TEST_F(EngineTest, EnvKeepsOnlyTheAllowListThenTheFiveHomes) {
  for (const char* name :
       {"QOB_CONFIG_HOME", "ZORVIK_CONFIG_HOME", "ZORVIK_USERNAME", "ZORVIK_PASSWORD",
        "ZORVIK_PLAIN_HTTP", "ZORVIK_CA_CERT", "QOB_AUTO_SIGN_KEYS", "QOB_NO_HOOKS", "QOB_HOOK",
        "qob_data_home", "DOCKER_CONFIG", "XDG_CONFIG_HOME", "QOB_BIN_HOME"}) {
    env.Set(name, "hostile");
  }
  env.Set("LC_TIME", "C");
  env.Set("https_proxy", "http://127.0.0.1:1");
  env.Set("SSL_CERT_FILE", "/etc/ca.pem");
  std::vector<std::string> got = engine.Env();
  for (const std::string& e : got) EXPECT_THAT(e, Not(HasSubstr("hostile"))) << e;
  EXPECT_THAT(got, ::testing::Contains("LC_TIME=C"));
  EXPECT_THAT(got, ::testing::Contains("https_proxy=http://127.0.0.1:1"));
  EXPECT_THAT(got, ::testing::Contains("SSL_CERT_FILE=/etc/ca.pem"));
  EXPECT_THAT(got, ::testing::Contains("HOME=" + tmp.path()));
  ASSERT_GE(got.size(), 7u);
  // The five homes, the product, then the variable with which qob ends with
  // this process.
  EXPECT_THAT(std::vector<std::string>(got.end() - 7, got.end()),
              ElementsAre("QOB_DATA_HOME=" + engine.Root + "/qob/data",
                          "QOB_BIN_HOME=" + engine.Root + "/bin",
                          "QOB_CACHE_HOME=" + engine.Root + "/qob/cache",
                          "DOCKER_CONFIG=" + engine.Root + "/qob/docker",
                          "XDG_CONFIG_HOME=" + engine.Root + "/qob/config",
                          "QOB_PRODUCT=" + engine.Recipe.Product,
                          "QOB_DIE_WITH_PARENT=" + std::to_string(getpid())));
}

TEST_F(EngineTest, FirstInstallGrantsInstallsAndRecords) {
  engine.Recipe.Capabilities = {"desktop-app", "service"};
  fake.answers[kInstall] = {{"not json", R"({"package":"x"})",
                             R"({"event":"activate","package":"acme/tool","version":"1.0.0"})",
                             R"({"event":"done","package":"acme/tool","version":"1.0.0"})"}};
  base::Result<Settings> s =
      engine.Install(base::Background(),
                     {.Options = {{"beta", true}, {"unknown", true}}, .Qob = "QOB"}, recorder());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT(fake.calls, ElementsAre(kPolicyShow, trustRule("desktop-app"), trustRule("service"),
                                      kInstall, kSetupPlan));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (Event{.Event = "done", .Package = "acme/tool", .Version = "1.0.0"}));
  EXPECT_EQ(base::fs::ReadFile(engine.QobPath()).value_or(""), "QOB");
  EXPECT_EQ(settingsText(),
            "{\n  \"product\": \"Acme Tool\",\n  \"id\": \"dev.acme.tool\",\n"
            "  \"package\": \"acme/tool\",\n"
            "  \"name\": \"acme/tool\",\n  \"version\": \"1.0.0\",\n"
            "  \"options\": {\n    \"beta\": true,\n    \"docs\": true\n  },\n"
            "  \"installed_at\": \"2026-01-02T03:04:05.5Z\"\n}\n");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("no publisher key"));
}

TEST_F(EngineTest, InstallWithThePublisherKeyGrantsByKeyFile) {
  engine.Recipe.PublicKey = "RWSId2ZVRDMiEQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB";
  ASSERT_FALSE(engine.Recipe.Validate()) << engine.Recipe.Validate().message();
  ASSERT_TRUE(engine.Install(base::Background(), {.Qob = "QOB"}, nullptr));
  EXPECT_EQ(fake.calls[1], (Args{"trust", "policy", "allow", "--namespace", "acme/tool",
                                 "--capability", "desktop-app", "installer/publisher.pub"}));
  EXPECT_THAT(base::fs::ReadFile(engine.Root + "/installer/publisher.pub").value_or(""),
              HasSubstr("\n" + engine.Recipe.PublicKey + "\n"));
  EXPECT_TRUE(warnings.empty());
  // The carried key is the repository's one pin, whatever was pinned
  // before (a publisher's older key), or nothing (exit status 3).
  const Args forget = {"trust", "known-keys", "forget", "acme/tool"};
  const Args pin = {"trust",
                    "known-keys",
                    "add",
                    "--signer",
                    "Acme Tool installer",
                    "acme/tool",
                    "installer/publisher.pub"};
  EXPECT_THAT(std::vector<Args>(fake.calls.begin() + 2, fake.calls.begin() + 4),
              ElementsAre(forget, pin));
  fake.answers[forget] = {{}, "no accepted keys for acme/tool", 3};
  fake.calls.clear();
  ASSERT_TRUE(engine.Install(base::Background(), {.Qob = "QOB"}, nullptr));
  EXPECT_THAT(fake.calls, ::testing::Contains(pin));
  fake.answers[pin] = {{}, "known-keys.json: permission denied", 1};
  base::Result<Settings> failed = engine.Install(base::Background(), {.Qob = "QOB"}, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "trust rule: known-keys.json: permission denied");
}

// Installing again follows the channel: the version its tag names is
// installed by digest, between a prune and a cache prune; with the channel
// unmoved the install is repaired instead (links and install operations).
TEST_F(EngineTest, InstallAgainRepairsOrFollowsTheChannel) {
  fake.answers[kInstall] = {{R"({"event":"done","package":"acme/tool","version":"1.0.0"})"}};
  ASSERT_TRUE(engine.Install(base::Background(), {.Options = {{"docs", false}}}, nullptr));
  fake.calls.clear();
  fake.answers[kList] = {{R"([{"name":"acme/tool","version":"1.0.0","active":true}])"}};
  fake.answers[kBrowse] = channel("1.0.0");
  engine.Clock = base::FixedClock(base::Time::Date(2026, 2, 1, 0, 0, 0));
  base::Result<Settings> s = engine.Install(base::Background(), {}, recorder());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT(fake.calls, ElementsAre(kPolicyShow, trustRule("desktop-app"), kList, kBrowse,
                                      relink("1.0.0"), kSetupApply, kSetupPlan));
  EXPECT_THAT(events, ElementsAre(Event{.Event = "done",
                                        .Package = "acme/tool",
                                        .Version = "1.0.0",
                                        .Message = "already installed, up to date"}));
  EXPECT_EQ(s->Options, (std::map<std::string, bool>{{"beta", false}, {"docs", false}}));
  EXPECT_EQ(s->InstalledAt, base::Time::Date(2026, 1, 2, 3, 4, 5, 500000000));
  EXPECT_EQ(s->UpdatedAt, base::Time::Date(2026, 2, 1, 0, 0, 0));

  // The channel moved (to any version, higher or not).
  fake.calls.clear();
  fake.answers[kBrowse] = channel("0.9.0");
  fake.answers[installDigest("0.9.0")] = {
      {R"({"event":"done","package":"acme/tool","version":"0.9.0"})"}};
  s = engine.Install(base::Background(), {}, nullptr);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT(fake.calls, ElementsAre(kPolicyShow, trustRule("desktop-app"), kList, kBrowse, kPrune,
                                      installDigest("0.9.0"), kCachePrune, kSetupPlan));
  EXPECT_EQ(s->Version, "0.9.0");

  // A package type that has nothing to link is repaired by its install
  // operations alone; another link failure fails.
  fake.answers[kBrowse] = channel("1.0.0");
  fake.answers[relink("1.0.0")] = {{}, "generic packages have nothing to link", kExitUsage};
  EXPECT_TRUE(engine.Install(base::Background(), {}, nullptr));
  fake.answers[relink("1.0.0")] = {{}, "store locked", 1};
  EXPECT_EQ(engine.Install(base::Background(), {}, nullptr).error().message(),
            "link: store locked");
}

// The channel's answer must name a version and a digest.
TEST_F(EngineTest, AChannelWithoutAVersion) {
  fake.answers[kInstall] = {{R"({"event":"done","package":"acme/tool","version":"1.0.0"})"}};
  ASSERT_TRUE(engine.Install(base::Background(), {}, nullptr));
  for (const std::string& shown :
       {std::string("[]"), std::string(R"([{"tag":"latest","digest":"sha256:a"}])"),
        std::string(R"([{"tag":"latest","version":"1.1.0"}])"),
        std::string(R"([{"version":"1.1.0","digest":"md5:a"}])"),
        std::string(R"([{"version":"1.1.0","digest":"sha256:../../x"}])")}) {
    fake.answers[kBrowse] = {{shown}};
    base::Result<Status> st = engine.Check(base::Background());
    ASSERT_FALSE(st) << shown;
    EXPECT_EQ(st.error().message(), "acme/tool:latest names no package version");
  }
}

// A first install killed after qob installed the package left no record:
// qob refuses to install it again, so the next run takes the package over
// and applies the install operations that the killed run may not have
// reached. Without an active version, the refusal stands.
TEST_F(EngineTest, InstallAfterAnInterruptedFirstInstall) {
  const std::string refused = "acme/tool@1.0.0 is already installed (use --force to reinstall)";
  const Event error{.Event = "error", .Package = "acme/tool", .Message = refused};
  fake.answers[kInstall] = {
      {R"({"event":"resolve","package":"acme/tool"})",
       R"({"event":"error","package":"acme/tool","message":")" + refused + R"("})"},
      refused,
      kExitConflict};
  fake.answers[kList] = {{R"([{"name":"acme/tool","version":"1.0.0","active":false}])"}};
  base::Result<Settings> s = engine.Install(base::Background(), {}, recorder());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), refused);
  EXPECT_THAT(fake.calls, ElementsAre(kPolicyShow, trustRule("desktop-app"), kInstall, kList));
  EXPECT_THAT(events, ElementsAre(Event{.Event = "resolve", .Package = "acme/tool"}, error));

  fake.calls.clear();
  events.clear();
  fake.answers[kList] = {{R"([{"name":"acme/tool","version":"1.0.0","active":true}])"}};
  fake.answers[kBrowse] = channel("1.0.0");
  s = engine.Install(base::Background(), {}, recorder());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT(fake.calls, ElementsAre(kPolicyShow, trustRule("desktop-app"), kInstall, kList,
                                      kBrowse, relink("1.0.0"), kSetupApply, kSetupPlan));
  EXPECT_EQ(s->Version, "1.0.0");
  EXPECT_TRUE(s->UpdatedAt.IsZero());
  // The refusal that was taken over is not reported, and the run says that
  // it completed the install, not that it found it up to date.
  EXPECT_THAT(events, ElementsAre(Event{.Event = "resolve", .Package = "acme/tool"},
                                  Event{.Event = "done",
                                        .Package = "acme/tool",
                                        .Version = "1.0.0",
                                        .Message = "completed the interrupted install"}));
}

TEST_F(EngineTest, FailuresOfEachStep) {
  struct Case {
    std::string name;
    std::map<Args, Answer> answers;
    std::string want;
  };
  const Case cases[] = {
      {"trust", {{trustRule("desktop-app"), {{}, "policy refused"}}}, "trust rule: policy refused"},
      {"install", {{kInstall, {{R"({"event":"error","message":"boom"})"}, "boom"}}}, "boom"},
  };
  for (const Case& c : cases) {
    fake.answers = c.answers;
    base::Result<Settings> s = engine.Install(base::Background(), {}, nullptr);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
    bool found = true;
    Settings none;
    EXPECT_FALSE(engine.ReadSettings(&none, &found));
    EXPECT_FALSE(found) << c.name << ": a failed first install records nothing";
  }
}

// A list of the store that fails says nothing of what is installed: a
// setup over the installed product, and an install that qob refuses as
// existing, fail with it instead of taking the product for not installed.
TEST_F(EngineTest, AFailedListIsNoEmptyStore) {
  fake.answers[kInstall] = {{R"({"event":"done","package":"acme/tool","version":"1.0.0"})"}};
  ASSERT_TRUE(engine.Install(base::Background(), {}, nullptr));
  const std::string before = settingsText();
  fake.answers[kList] = {{}, "store locked"};
  fake.calls.clear();
  base::Result<Settings> again = engine.Install(base::Background(), {}, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "list: store locked");
  EXPECT_THAT(fake.calls, Not(::testing::Contains(kInstall))) << "installed as if new";
  EXPECT_EQ(settingsText(), before);

  ASSERT_FALSE(base::fs::RemoveAll(engine.Root + "/installer.json"));
  fake.answers[kInstall] = {{}, "zorvik/acme/tool 1.0.0 is installed already", kExitConflict};
  base::Result<Settings> first = engine.Install(base::Background(), {}, nullptr);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "list: store locked");
}

// What qob's exit status says decides, never the words of its message.
TEST_F(EngineTest, DecisionsFollowTheExitStatus) {
  struct Case {
    std::string name;
    Answer install;
    bool taken_over;
  };
  const Case installs[] = {
      {"refused as existing, reworded",
       {{}, "acme/tool@1.0.0 exists here already", kExitConflict},
       true},
      {"the old words, another status", {{}, "acme/tool@1.0.0 is already installed", 1}, false},
  };
  fake.answers[kList] = {{R"([{"name":"acme/tool","version":"1.0.0","active":true}])"}};
  fake.answers[kBrowse] = channel("1.0.0");
  for (const Case& c : installs) {
    fake.answers[kInstall] = c.install;
    base::Result<Settings> s = engine.Install(base::Background(), {}, nullptr);
    EXPECT_EQ(s.has_value(), c.taken_over) << c.name;
    if (!c.taken_over) {
      EXPECT_EQ(s.error().message(), c.install.error) << c.name;
    }
    ASSERT_FALSE(base::fs::RemoveAll(engine.Root + "/installer.json"));
  }
  fake.answers[kInstall] = {{R"({"event":"done","package":"acme/tool","version":"1.0.0"})"}};

  const Case removes[] = {
      {"not installed, reworded", {{}, "no such package acme/tool", kExitNotFound}, true},
      {"the old words, another status", {{}, "acme/tool not installed: store locked", 1}, false},
  };
  for (const Case& c : removes) {
    ASSERT_TRUE(engine.Install(base::Background(), {.Qob = "QOB"}, nullptr));
    fake.answers[{"remove", "acme/tool"}] = c.install;
    base::Error err = engine.Uninstall(base::Background(), nullptr);
    EXPECT_EQ(err ? err.message() : "", c.taken_over ? "" : c.install.error) << c.name;
  }
}

// A reinstall adds no trust rule the root's policy already has.
TEST_F(EngineTest, GrantsOnlyTheMissingRules) {
  auto policy = [](const std::string& ns, const std::string& key, const std::string& caps,
                   const std::string& keys = "") {
    return R"({"require_signatures":false,"rules":[{"namespace":")" + ns +
           R"(","allowed_keys":[")" + key + R"("],"capabilities":)" + caps + "}]" + keys + "}";
  };
  struct Case {
    std::string name, shown;
    bool granted;
  };
  const Case cases[] = {
      {"the rule is there", policy("acme/tool", "1122334455667788", R"(["desktop-app"])"), false},
      {"another capability", policy("acme/tool", "1122334455667788", R"(["service"])"), true},
      {"another key", policy("acme/tool", "8877665544332211", R"(["desktop-app"])"), true},
      {"another package", policy("acme/*", "1122334455667788", R"(["desktop-app"])"), true},
      {"no policy shown", "", true},
  };
  for (const Case& c : cases) {
    fake.calls.clear();
    fake.answers[kPolicyShow] = {{c.shown}};
    ASSERT_TRUE(engine.Install(base::Background(), {}, nullptr)) << c.name;
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), trustRule("desktop-app")),
              c.granted ? 1 : 0)
        << c.name;
  }
  // With the publisher's key in the payload, the key must be recorded too.
  engine.Recipe.PublicKey = "RWSId2ZVRDMiEQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB";
  for (bool recorded : {false, true}) {
    fake.calls.clear();
    fake.answers[kPolicyShow] = {
        {policy("acme/tool", "1122334455667788", R"(["desktop-app"])",
                recorded ? R"(,"keys":{"1122334455667788":"RWSId2ZVRDMiEQEB"})" : "")}};
    ASSERT_TRUE(engine.Install(base::Background(), {}, nullptr));
    EXPECT_EQ(std::count_if(fake.calls.begin(), fake.calls.end(),
                            [](const Args& a) { return a.size() > 2 && a[2] == "allow"; }),
              recorded ? 0 : 1)
        << "recorded: " << recorded;
  }
}

// An update whose channel cannot be read or whose install fails (the
// registry could not be reached) fails with qob's words and leaves
// installer.json as it was.
TEST_F(EngineTest, AFailedUpdateLeavesTheSettings) {
  fake.answers[kInstall] = {{R"({"event":"done","package":"acme/tool","version":"1.0.0"})"}};
  ASSERT_TRUE(engine.Install(base::Background(), {}, nullptr));
  ASSERT_FALSE(engine.Skip(base::Background(), "1.1.0"));
  const std::string before = settingsText();
  fake.answers[kBrowse] = {{}, "fetch acme/tool:latest: connection refused"};
  EXPECT_EQ(engine.Update(base::Background(), 0, nullptr).error().message(),
            "fetch acme/tool:latest: connection refused");
  fake.answers[kBrowse] = channel("1.1.0");
  fake.answers[installDigest("1.1.0")] = {{R"({"event":"resolve","package":"acme/tool"})"},
                                          "pull acme/tool: connection refused"};
  base::Result<Settings> s = engine.Update(base::Background(), 0, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "pull acme/tool: connection refused");
  EXPECT_EQ(settingsText(), before);
}

// The settings and the tool copies are written through new files of their
// own: a link planted under a name the writer might use is not followed.
TEST_F(EngineTest, PlantedLinksAreNotWrittenThrough) {
  const std::string victim = tmp.Put("victim", "mine");
  ASSERT_FALSE(base::fs::MkdirAll(engine.Root + "/installer"));
  for (const std::string& planted :
       {engine.Root + "/installer.json.tmp", engine.QobPath() + ".new",
        engine.Root + "/.installer.json.tmp", engine.Root + "/installer/.qob.new"}) {
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0) << planted;
  }
  fake.answers[kInstall] = {{R"({"event":"done","package":"acme/tool","version":"1.0.0"})"}};
  ASSERT_TRUE(engine.Install(base::Background(), {.Qob = "QOB"}, nullptr));
  EXPECT_EQ(tmp.Read("victim"), "mine");
  EXPECT_EQ(base::fs::ReadFile(engine.QobPath()).value_or(""), "QOB");
  EXPECT_THAT(settingsText(), HasSubstr("\"version\": \"1.0.0\""));
  struct stat st {};
  ASSERT_EQ(stat((engine.Root + "/installer.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The links and a leftover of an interrupted write go with the
  // uninstall; what a link pointed to stays.
  tmp.Put("Library/Application Support/Acme Tool/.installer.json.tmp123", "{");
  ASSERT_FALSE(engine.Uninstall(base::Background(), nullptr));
  struct stat gone {};
  EXPECT_NE(lstat(engine.Root.c_str(), &gone), 0) << "the emptied root goes";
  EXPECT_EQ(tmp.Read("victim"), "mine");
}

// A link planted on the way to the lock is never followed: the lock is
// refused, and nothing is made or opened where the link points.
TEST_F(EngineTest, LinksOnTheWayToTheLockAreRefused) {
  struct Case {
    std::string planted;  // below the root
    std::string target;   // below tmp/elsewhere, an empty folder
  };
  for (const Case& c : std::vector<Case>{{"installer", ""}, {"installer/lock", "lock"}}) {
    SCOPED_TRACE(c.planted);
    ASSERT_FALSE(base::fs::RemoveAll(engine.Root));
    ASSERT_FALSE(base::fs::RemoveAll(tmp.Path("elsewhere")));
    ASSERT_FALSE(base::fs::MkdirAll(tmp.Path("elsewhere")));
    const std::string link = engine.Root + "/" + c.planted;
    ASSERT_FALSE(base::fs::MkdirAll(base::path::Dir(link)));
    ASSERT_EQ(symlink(tmp.Path("elsewhere/" + c.target).c_str(), link.c_str()), 0);
    fake.calls.clear();
    base::Result<Settings> s = engine.Install(base::Background(), {.Qob = "QOB"}, nullptr);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr("path goes through a symbolic link"));
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_TRUE(base::fs::ReadDir(tmp.Path("elsewhere")).value().empty())
        << "made through the link";
  }
}

// Once the lock is taken, the root is the folder that was locked: a link
// put at the root's path meanwhile leads no write and no removal
// elsewhere, and the uninstall leaves whatever has taken the root's name.
TEST_F(EngineTest, TheLockedFolderStaysTheRoot) {
  const std::string moved = engine.Root + ".moved";
  tmp.Put("elsewhere/bin/keep", "mine");
  auto swap = [&] {
    ASSERT_FALSE(base::fs::Rename(engine.Root, moved));
    ASSERT_EQ(symlink(tmp.Path("elsewhere").c_str(), engine.Root.c_str()), 0);
  };
  Runner run = fake.runner();
  engine.Run = [&](const base::Context& ctx, const Args& args, const LineHandler& line) {
    if (args == kInstall) swap();
    return run(ctx, args, line);
  };
  fake.answers[kInstall] = {{R"({"event":"done","package":"acme/tool","version":"1.0.0"})"}};
  ASSERT_TRUE(engine.Install(base::Background(), {.Qob = "QOB"}, nullptr));
  EXPECT_THAT(base::fs::ReadFile(moved + "/installer.json").value_or(""),
              HasSubstr("\"version\": \"1.0.0\""));
  EXPECT_EQ(base::fs::ReadDir(tmp.Path("elsewhere")).value().size(), 1u) << "written elsewhere";
  // Back in place for the uninstall, which meets the same link; each
  // folder holds what looks like a leftover of a write of installer.json.
  ASSERT_EQ(unlink(engine.Root.c_str()), 0);
  ASSERT_FALSE(base::fs::Rename(moved, engine.Root));
  tmp.Put("Library/Application Support/Acme Tool/.installer.json.tmp1", "{");
  tmp.Put("elsewhere/.installer.json.tmp2", "theirs");

  engine.Run = run;
  ASSERT_FALSE(engine.Uninstall(base::Background(), [&](const Event& e) {
    if (e.Event == "delete") swap();
  }));
  EXPECT_EQ(tmp.Read("elsewhere/bin/keep"), "mine");
  EXPECT_EQ(tmp.Read("elsewhere/.installer.json.tmp2"), "theirs");
  EXPECT_TRUE(base::fs::ReadDir(moved).value().empty());
  struct stat st {};
  EXPECT_EQ(lstat(engine.Root.c_str(), &st), 0) << "the link at the root's name was removed";
}

TEST_F(EngineTest, UpdateCheckSkip) {
  EXPECT_EQ(engine.Update(base::Background(), 0, nullptr).error().message(),
            "Acme Tool is not installed by an installer here");
  EXPECT_EQ(engine.Check(base::Background()).error().message(),
            "Acme Tool is not installed by an installer here (" + engine.Root + ")");
  EXPECT_FALSE(engine.Skip(base::Background(), "1.1.0"));
  EXPECT_FALSE(base::fs::ReadFile(engine.Root + "/installer.json"));
  EXPECT_EQ(engine.StartCommand(base::Background()).error().message(),
            "Acme Tool is not installed here");

  fake.answers[kInstall] = {{R"({"event":"done","package":"acme/tool","version":"1.0.0"})"}};
  ASSERT_TRUE(engine.Install(base::Background(), {}, nullptr));
  // The channel's tag decides, not the highest version of the repository.
  fake.answers[kBrowse] = channel("1.0.0");
  base::Result<Status> st = engine.Check(base::Background());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(StatusJSON(*st), R"({"installed":"1.0.0","update":false})");
  // With the channel unmoved an update changes nothing.
  fake.calls.clear();
  const std::string before = settingsText();
  base::Result<Settings> s = engine.Update(base::Background(), 0, recorder());
  ASSERT_TRUE(s) << s.error().message();
  // Only the install operations are checked.
  EXPECT_THAT(fake.calls, ElementsAre(kBrowse, kSetupPlan));
  EXPECT_EQ(settingsText(), before);
  EXPECT_THAT(events, ElementsAre(Event{.Event = "done",
                                        .Package = "acme/tool",
                                        .Version = "1.0.0",
                                        .Message = "already up to date"}));
  events.clear();

  fake.answers[kBrowse] = channel("1.1.0");
  EXPECT_EQ(StatusJSON(*engine.Check(base::Background())),
            R"({"installed":"1.0.0","latest":"1.1.0","update":true})");
  ASSERT_FALSE(engine.Skip(base::Background(), "1.1.0"));
  EXPECT_EQ(StatusJSON(*engine.Check(base::Background())),
            R"({"installed":"1.0.0","latest":"1.1.0","update":true,"skipped":true})");
  ASSERT_FALSE(engine.Skip(base::Background(), "1.0.5"));
  EXPECT_EQ(StatusJSON(*engine.Check(base::Background())),
            R"({"installed":"1.0.0","latest":"1.1.0","update":true})");

  fake.calls.clear();
  fake.answers[installDigest("1.1.0")] = {
      {R"({"event":"done","package":"acme/tool","version":"1.1.0"})"}};
  // A process id that does not exist: no wait beyond the check.
  s = engine.Update(base::Background(), 999999999, recorder());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT(fake.calls,
              ElementsAre(kBrowse, kPrune, installDigest("1.1.0"), kCachePrune, kSetupPlan));
  EXPECT_EQ(s->Version, "1.1.0");
  EXPECT_EQ(s->Skipped, "");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], (Event{.Event = "wait", .Message = "waiting for Acme Tool to close"}));
  EXPECT_EQ(*engine.StartCommand(base::Background()), engine.Root + "/bin/tool");

  // A cache prune that fails leaves a warning, not a failed update.
  fake.answers[kBrowse] = channel("1.2.0");
  fake.answers[kCachePrune] = {{}, "blob busy"};
  s = engine.Update(base::Background(), 0, nullptr);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Version, "1.2.0");
  EXPECT_THAT(warnings, ::testing::Contains("cache prune: blob busy"));

  fake.answers[kBrowse] = channel("1.3.0");
  fake.answers[kPrune] = {{}, "store locked"};
  EXPECT_EQ(engine.Update(base::Background(), 0, nullptr).error().message(), "prune: store locked");
}

// An installer.json that does not decode fails the operations that need
// its record; installing again starts over and uninstalling removes the
// recipe's package, so the user has a way out.
TEST_F(EngineTest, DamagedSettings) {
  tmp.Put("Library/Application Support/Acme Tool/installer.json", "{damaged");
  // The error names the file.
  EXPECT_THAT(engine.Update(base::Background(), 0, nullptr).error().message(),
              StartsWith(engine.Root + "/installer.json: json: "));
  EXPECT_FALSE(engine.Check(base::Background()));
  EXPECT_TRUE(engine.Skip(base::Background(), "1"));
  EXPECT_EQ(engine.StartCommand(base::Background()).error().message(),
            "Acme Tool is not installed here");
  EXPECT_TRUE(fake.calls.empty());
  Settings none;
  bool found = false;
  EXPECT_TRUE(IsDamagedSettings(engine.ReadSettings(&none, &found)));
  EXPECT_TRUE(found);

  fake.answers[kInstall] = {{R"({"event":"done","package":"acme/tool","version":"1.0.0"})"}};
  base::Result<Settings> s = engine.Install(base::Background(), {.Qob = "QOB"}, nullptr);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT(settingsText(), HasSubstr("\"version\": \"1.0.0\""));
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0], HasSubstr("installer.json: json: "));

  tmp.Put("Library/Application Support/Acme Tool/installer.json", "[]");
  fake.calls.clear();
  ASSERT_FALSE(engine.Uninstall(base::Background(), nullptr));
  EXPECT_THAT(fake.calls, ElementsAre(Args{"remove", "acme/tool"}, kSetupApply));
  EXPECT_FALSE(base::fs::ReadFile(engine.Root + "/installer.json"));
}

// A root belongs to one product: an installer of another id or package
// refuses it, naming both, and changes nothing. A package that moved to
// another registry is followed there, and the run says so.
TEST_F(EngineTest, ARootBelongsToOneProduct) {
  fake.answers[kInstall] = {{R"({"event":"done","package":"acme/tool","version":"1.0.0"})"}};
  ASSERT_TRUE(engine.Install(base::Background(), {.Qob = "QOB"}, nullptr));
  const std::string before = settingsText();
  const Recipe mine = engine.Recipe;
  struct Case {
    std::string name, id, package;
  };
  const Case others[] = {
      {"another id", "com.other.tool", "acme/tool"},
      {"another package", "dev.acme.tool", "other/tool"},
  };
  for (const Case& c : others) {
    engine.Recipe.ID = c.id;
    engine.Recipe.Package = c.package;
    fake.calls.clear();
    const std::string want = engine.Root +
                             " belongs to Acme Tool (dev.acme.tool, package acme/tool), not to "
                             "Acme Tool (" +
                             c.id + ", package " + c.package + "): nothing was changed";
    EXPECT_EQ(engine.Install(base::Background(), {.Qob = "OTHER"}, nullptr).error().message(), want)
        << c.name;
    EXPECT_EQ(engine.Update(base::Background(), 0, nullptr).error().message(), want) << c.name;
    EXPECT_EQ(engine.Check(base::Background()).error().message(), want) << c.name;
    EXPECT_EQ(engine.Skip(base::Background(), "9").message(), want) << c.name;
    EXPECT_EQ(engine.Uninstall(base::Background(), nullptr).message(), want) << c.name;
    EXPECT_EQ(engine.StartCommand(base::Background()).error().message(), want) << c.name;
    EXPECT_EQ(engine.Claim().message(), want) << c.name;
    EXPECT_TRUE(fake.calls.empty()) << c.name;
    EXPECT_EQ(settingsText(), before) << c.name;
    EXPECT_EQ(base::fs::ReadFile(engine.QobPath()).value_or(""), "QOB") << c.name;
  }

  engine.Recipe = mine;
  engine.Recipe.Package = "registry.example.com/acme/tool";
  fake.answers[kList] = {{R"([{"name":"acme/tool","version":"1.0.0","active":true}])"}};
  fake.answers[{"browse", "--json", "registry.example.com/acme/tool:latest"}] = channel("1.0.0");
  base::Result<Settings> s = engine.Install(base::Background(), {}, recorder());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(events.front(), (Event{.Event = "moved",
                                   .Package = "acme/tool",
                                   .Message = "the package moved from acme/tool to "
                                              "registry.example.com/acme/tool"}));
  EXPECT_EQ(s->Package, "registry.example.com/acme/tool");
  // At the same version too, the package is installed from the new
  // registry, with qob's repository check lifted (and nothing else).
  const Args moved_install = {"install",    "--trust",
                              "--progress", "json",
                              "--move",     "registry.example.com/acme/tool@" + digestOf("1.0.0")};
  EXPECT_THAT(fake.calls, ::testing::Contains(moved_install));
  EXPECT_THAT(fake.calls, Not(::testing::Contains(relink("1.0.0"))));
  // qob keeps the old repository's pin: the recipe's key is accepted for
  // the new one first, as the explicit step, and said so.
  const auto accepts = [&](const std::string& repository) {
    return std::find_if(fake.calls.begin(), fake.calls.end(), [&](const Args& a) {
             return a.size() == 7 && a[0] == "trust" && a[1] == "known-keys" && a[2] == "add" &&
                    a[5] == repository;
           }) != fake.calls.end();
  };
  EXPECT_TRUE(accepts("registry.example.com/acme/tool"));

  // The root copy's next update comes from there, without --move.
  fake.calls.clear();
  fake.answers[{"browse", "--json", "registry.example.com/acme/tool:latest"}] = channel("1.1.0");
  ASSERT_TRUE(engine.Update(base::Background(), 0, nullptr));
  EXPECT_THAT(fake.calls,
              ::testing::Contains(Args{"install", "--trust", "--progress", "json",
                                       "registry.example.com/acme/tool@" + digestOf("1.1.0")}));
  EXPECT_FALSE(accepts("registry.example.com/acme/tool"));

  // A newer installer run as the updater follows a move as well.
  engine.Recipe.Package = "other.example.com/acme/tool";
  fake.calls.clear();
  fake.answers[{"browse", "--json", "other.example.com/acme/tool:latest"}] = channel("1.1.0");
  fake.answers[kList] = {{R"([{"name":"acme/tool","version":"1.1.0","active":true}])"}};
  s = engine.Update(base::Background(), 0, nullptr);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT(fake.calls,
              ::testing::Contains(Args{"install", "--trust", "--progress", "json", "--move",
                                       "other.example.com/acme/tool@" + digestOf("1.1.0")}));
  EXPECT_TRUE(accepts("other.example.com/acme/tool"));
  EXPECT_EQ(s->Package, "other.example.com/acme/tool");
}

// After setup the installer checks that every install operation of its
// package is in place: a change still to be made or blocked fails the run
// (the blocked one with its reason first); a conflict or an operation this
// system lacks is told; another package's changes do not count.
TEST_F(EngineTest, EveryOperationIsInPlaceAfterSetup) {
  auto change = [](const std::string& package, const std::string& action,
                   const std::string& reason = "") {
    return R"({"package":")" + package + R"(","op":"desktop-app","key":"desktop-app:Tool",)" +
           R"("label":"desktop-app \"Tool\"","action":")" + action + R"(")" +
           (reason.empty() ? "" : R"(,"reason":")" + reason + R"(")") + "}";
  };
  struct Case {
    std::string plan, error, warning;
  };
  const Case cases[] = {
      {"null", "", ""},
      {"[" + change("acme/tool", "unchanged") + "]", "", ""},
      {"[" + change("other/tool", "blocked", "no") + "]", "", ""},
      {"[" + change("acme/tool", "blocked", "invalid digest") + "]",
       "the install operation desktop-app \"Tool\" of acme/tool is blocked: invalid digest", ""},
      {"[" + change("acme/tool", "create") + "]",
       "the install operation desktop-app \"Tool\" of acme/tool is not in place (setup would "
       "create it)",
       ""},
      {"[" + change("acme/tool", "update") + "]",
       "the install operation desktop-app \"Tool\" of acme/tool is not in place (setup would "
       "update it)",
       ""},
      {"[" + change("acme/tool", "remove") + "]",
       "the install operation desktop-app \"Tool\" of acme/tool is not in place (setup would "
       "remove it)",
       ""},
      {"[" + change("acme/tool", "update") + "," + change("acme/tool", "blocked", "untrusted") +
           "]",
       "the install operation desktop-app \"Tool\" of acme/tool is blocked: untrusted", ""},
      {"[" + change("acme/tool", "conflict", "a file of another program") + "]", "",
       "install operation desktop-app \"Tool\" of acme/tool: conflict: a file of another program"},
      {"[" + change("acme/tool", "unsupported") + "]", "",
       "install operation desktop-app \"Tool\" of acme/tool: unsupported"},
      {"not json", "install operations: ", ""},
  };
  fake.answers[kInstall] = {{R"({"event":"done","package":"acme/tool","version":"1.0.0"})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    ASSERT_FALSE(base::fs::RemoveAll(engine.Root));
    warnings.clear();
    fake.answers[kSetupPlan] = {{c.plan}};
    base::Result<Settings> s = engine.Install(base::Background(), {}, nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().message(), StartsWith(c.error));
      EXPECT_EQ(settingsText(), "") << "a failed first install leaves no record";
    }
    if (!c.warning.empty()) {
      EXPECT_THAT(warnings, ::testing::Contains(c.warning));
    }
  }
  // An update checks too, and leaves the record as it was.
  fake.answers[kSetupPlan] = {{"[]"}};
  ASSERT_TRUE(engine.Install(base::Background(), {}, nullptr));
  const std::string before = settingsText();
  fake.answers[kBrowse] = channel("1.1.0");
  fake.answers[kSetupPlan] = {{"[" + change("acme/tool", "blocked", "invalid digest") + "]"}};
  base::Result<Settings> s = engine.Update(base::Background(), 0, nullptr);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("is blocked: invalid digest"));
  EXPECT_EQ(settingsText(), before);
}

// An update stopped after qob had installed the new version: qob refuses
// the install as existing, and the next update takes the version over.
TEST_F(EngineTest, UpdateAfterAnInterruptedUpdate) {
  fake.answers[kInstall] = {{R"({"event":"done","package":"acme/tool","version":"1.0.0"})"}};
  ASSERT_TRUE(engine.Install(base::Background(), {}, nullptr));
  fake.answers[kBrowse] = channel("1.1.0");
  const std::string refused = "acme/tool@1.1.0 is already installed (use --force to reinstall)";
  fake.answers[installDigest("1.1.0")] = {
      {R"({"event":"error","package":"acme/tool","message":")" + refused + R"("})"},
      refused,
      kExitConflict};
  fake.answers[kList] = {{R"([{"name":"acme/tool","version":"1.0.0","active":true}])"}};
  EXPECT_EQ(engine.Update(base::Background(), 0, nullptr).error().message(), refused);
  fake.answers[kList] = {{R"([{"name":"acme/tool","version":"1.1.0","active":true}])"}};
  fake.calls.clear();
  events.clear();
  base::Result<Settings> s = engine.Update(base::Background(), 0, recorder());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Version, "1.1.0");
  EXPECT_THAT(fake.calls, ::testing::Contains(relink("1.1.0")));
  EXPECT_THAT(events, ElementsAre(Event{.Event = "done",
                                        .Package = "acme/tool",
                                        .Version = "1.1.0",
                                        .Message = "completed the interrupted install"}));
}

// An uninstall while another installer holds the root's lock is refused
// and removes nothing; a waiting install does not begin before an
// uninstall that holds the lock has removed the rest of the root.
TEST_F(EngineTest, UninstallBesideARunningInstall) {
  fake.answers[kInstall] = {{R"({"event":"done","package":"acme/tool","version":"1.0.0"})"}};
  ASSERT_TRUE(engine.Install(base::Background(), {.Qob = "QOB"}, nullptr));
  base::Result<base::fs::Flock> held =
      base::fs::Flock::Acquire(engine.Root + "/installer/lock", base::fs::Flock::Mode::kExclusive);
  ASSERT_TRUE(held && *held);
  fake.calls.clear();
  EXPECT_EQ(engine.Uninstall(base::Background(), nullptr).message(),
            "another installer is working on Acme Tool: nothing was removed; try again once it "
            "has finished");
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_NE(settingsText(), "");
  ASSERT_FALSE(held->Release());

  // The lock's folder is the last entry to go.
  std::vector<bool> lock_there;
  fake.answers[{"remove", "acme/tool"}] = {};
  engine.Run = [&](const base::Context&, const Args&, const LineHandler&) {
    struct stat st {};
    lock_there.push_back(stat((engine.Root + "/installer/lock").c_str(), &st) == 0);
    return base::Error();
  };
  ASSERT_FALSE(engine.Uninstall(base::Background(), [&](const Event& e) {
    struct stat st {};
    if (e.Event == "delete") {
      EXPECT_EQ(stat((engine.Root + "/installer/lock").c_str(), &st), 0);
    }
  }));
  EXPECT_THAT(lock_there, ElementsAre(true, true));
}

// Two installs of one product at once: the second waits for the first,
// then finds the rules it granted in place.
TEST_F(EngineTest, ASecondInstallWaitsForTheFirst) {
  ASSERT_FALSE(base::fs::MkdirAll(engine.Root + "/installer"));
  base::Result<base::fs::Flock> held =
      base::fs::Flock::Acquire(engine.Root + "/installer/lock", base::fs::Flock::Mode::kExclusive);
  ASSERT_TRUE(held && *held);
  fake.answers[kInstall] = {{R"({"event":"done","package":"acme/tool","version":"1.0.0"})"}};
  std::vector<Args> calls_while_held;
  base::Result<Settings> s = engine.Install(base::Background(), {}, [&](const Event& e) {
    if (e.Event != "wait") return;
    EXPECT_EQ(e.Message, "another installer is working on Acme Tool");
    calls_while_held = fake.calls;
    ASSERT_FALSE(held->Release());
  });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(calls_while_held.empty()) << "a child ran before the lock was held";
  EXPECT_THAT(fake.calls, ElementsAre(kPolicyShow, trustRule("desktop-app"), kInstall, kSetupPlan));
}

TEST_F(EngineTest, UpdateWaitsForTheAskingProgram) {
  fake.answers[kInstall] = {{R"({"event":"done","package":"acme/tool","version":"1.0.0"})"}};
  ASSERT_TRUE(engine.Install(base::Background(), {}, nullptr));
  fake.answers[kBrowse] = channel("1.0.0");
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  // The program ends once the wait has begun; then the update goes on.
  base::Result<Settings> s = engine.Update(base::Background(), child, [&](const Event& e) {
    if (e.Event != "wait") return;
    EXPECT_TRUE(fake.calls.empty() || fake.calls.back() != kPrune);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT(std::vector<Args>(fake.calls.end() - 2, fake.calls.end()),
              ElementsAre(kBrowse, kSetupPlan));

  // A cancelled context ends a wait for a program that keeps running.
  child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  s = engine.Update(ctx, child, nullptr);
  EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled)) << s.error().message();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST_F(EngineTest, UninstallKeepsTheUsersFiles) {
  // Without the qob copy no child runs.
  tmp.Put("Library/Application Support/Acme Tool/bin/tool", "x");
  ASSERT_FALSE(engine.Uninstall(base::Background(), recorder()));
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_FALSE(base::fs::ReadFile(engine.Root + "/bin/tool"));
  EXPECT_THAT(events, ElementsAre(Event{.Event = "delete", .Message = engine.Root}));
  struct stat st {};
  EXPECT_NE(stat(engine.Root.c_str(), &st), 0) << "the emptied root goes";

  fake.answers[kInstall] = {{R"({"event":"done","package":"acme/tool","version":"1.0.0"})"}};
  ASSERT_TRUE(engine.Install(base::Background(), {.Qob = "QOB"}, nullptr));
  tmp.Put("Library/Application Support/Acme Tool/notes.txt", "mine");
  fake.calls.clear();
  fake.answers[{"remove", "acme/tool"}] = {{}, "package acme/tool is not installed", kExitNotFound};
  ASSERT_FALSE(engine.Uninstall(base::Background(), nullptr));
  EXPECT_THAT(fake.calls,
              ElementsAre(Args{"remove", "acme/tool"}, Args{"setup", "apply", "--yes"}));
  EXPECT_EQ(tmp.Read("Library/Application Support/Acme Tool/notes.txt"), "mine");
  EXPECT_FALSE(base::fs::ReadFile(engine.Root + "/installer.json"));
  EXPECT_FALSE(base::fs::ReadFile(engine.QobPath()));

  ASSERT_TRUE(engine.Install(base::Background(), {.Qob = "QOB"}, nullptr));
  fake.answers[{"remove", "acme/tool"}] = {{}, "store locked"};
  EXPECT_EQ(engine.Uninstall(base::Background(), nullptr).message(), "store locked");
  EXPECT_TRUE(base::fs::ReadFile(engine.QobPath()));
  fake.answers.erase({"remove", "acme/tool"});
  fake.answers[{"setup", "apply", "--yes"}] = {{}, "entry busy"};
  EXPECT_EQ(engine.Uninstall(base::Background(), nullptr).message(),
            "remove the app entry: entry busy");
  fake.answers.erase({"setup", "apply", "--yes"});

  // A root whose qob copy went but whose store stays: the payload's qob
  // is copied in, so that the app entry goes too.
  ASSERT_FALSE(base::fs::RemoveAll(engine.QobPath()));
  tmp.Put("Library/Application Support/Acme Tool/qob/data/receipt", "x");
  fake.calls.clear();
  ASSERT_FALSE(engine.Uninstall(base::Background(), nullptr,
                                [] { return base::Result<std::string>("QOB"); }));
  EXPECT_THAT(fake.calls, ElementsAre(Args{"remove", "acme/tool"}, kSetupApply));
}

TEST_F(EngineTest, ToolCopies) {
  const std::string installer = tmp.Put("dist/App.app/Contents/MacOS/qob-installer", "INSTALLER");
  tmp.Put("dist/App.app/Contents/Resources/payload.zip", "PAYLOAD");
  ASSERT_FALSE(refreshTools(installer, "QOB"));
  EXPECT_EQ(base::fs::ReadFile(engine.InstallerPath()).value_or(""), "INSTALLER");
  EXPECT_EQ(base::fs::ReadFile(engine.PayloadPath()).value_or(""), "PAYLOAD");
  EXPECT_TRUE(engine.IsRootCopy(engine.InstallerPath()));
  EXPECT_FALSE(engine.IsRootCopy(installer));
  EXPECT_FALSE(engine.IsRootCopy(tmp.Path("missing")));
  ASSERT_EQ(symlink(engine.InstallerPath().c_str(), tmp.Path("link").c_str()), 0);
  EXPECT_TRUE(engine.IsRootCopy(tmp.Path("link")));
  // The root's own copy is not copied over itself.
  ASSERT_FALSE(refreshTools(engine.InstallerPath(), ""));
  EXPECT_EQ(base::fs::ReadFile(engine.InstallerPath()).value_or(""), "INSTALLER");
  // No ".new" file stays behind, and the mode is executable.
  EXPECT_FALSE(base::fs::ReadFile(engine.QobPath() + ".new"));
  struct stat st {};
  ASSERT_EQ(stat(engine.QobPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// A newer installer's qob that does not run here (another machine's
// program, or none at all) replaces nothing: the root's tools stay as they
// were, byte for byte, on every road that brings tools in; an uninstall
// whose root copy does not start takes the payload's instead.
TEST_F(EngineTest, ToolsAreReplacedOnlyOnceTheNewQobRan) {
  engine.Probe = nullptr;  // the real first run
  const std::string good = "#!/bin/sh\nexit 0\n";
  const std::string foreign = std::string(
                                  "\x7f"
                                  "ELF\x02\x01\x01",
                                  7) +
                              std::string(200, 'x');
  const std::string installer = tmp.Put("new/qob-installer", "NEW INSTALLER");
  ASSERT_FALSE(refreshTools("", good));
  ASSERT_FALSE(putExecutable(engine.InstallerPath(), "OLD INSTALLER"));
  fake.answers[kInstall] = {{R"({"event":"done","package":"acme/tool","version":"1.0.0"})"}};
  ASSERT_TRUE(engine.Install(base::Background(), {.Qob = good}, nullptr));
  const std::string record = settingsText();
  auto unchanged = [&](const std::string& road) {
    EXPECT_EQ(base::fs::ReadFile(engine.QobPath()).value_or(""), good) << road;
    EXPECT_EQ(base::fs::ReadFile(engine.InstallerPath()).value_or(""), "OLD INSTALLER") << road;
    EXPECT_EQ(settingsText(), record) << road;
    EXPECT_EQ(base::fs::ReadDir(engine.Root + "/installer").value().size(), 3u)
        << road << ": a new copy was left behind";
  };
  const std::string refused = "copy qob: the new qob does not run here: ";
  for (const std::string& bad : {foreign, std::string("#!/bin/sh\nexit 1\n")}) {
    EXPECT_THAT(refreshTools(installer, bad).message(), StartsWith(refused));
    unchanged("refresh");
    fake.calls.clear();
    base::Result<Settings> update = engine.Update(
        base::Background(), 0, nullptr,
        {.Installer = installer, .ReadQob = [&] { return base::Result<std::string>(bad); }});
    ASSERT_FALSE(update);
    EXPECT_THAT(update.error().message(), StartsWith(refused));
    EXPECT_TRUE(fake.calls.empty()) << "the update went on";
    unchanged("update");
    base::Result<Settings> install =
        engine.Install(base::Background(), {.Installer = installer, .Qob = bad}, nullptr);
    ASSERT_FALSE(install);
    EXPECT_THAT(install.error().message(), StartsWith(refused));
    unchanged("install");
  }

  // The root's copy replaced behind the installer's back by one that does
  // not start: the uninstall copies the payload's in and goes on with it.
  ASSERT_FALSE(base::fs::MkdirAll(engine.Root + "/qob", 0755));
  ASSERT_FALSE(putExecutable(engine.QobPath(), foreign));
  fake.calls.clear();
  ASSERT_FALSE(engine.Uninstall(base::Background(), nullptr,
                                [&] { return base::Result<std::string>(good); }));
  EXPECT_THAT(fake.calls, ElementsAre(Args{"remove", "acme/tool"}, kSetupApply));
}

// An update of a product that is not installed writes nothing into the
// root, not even the tools.
TEST_F(EngineTest, AnUpdateOfNoProductWritesNothing) {
  const std::string installer = tmp.Put("new/qob-installer", "NEW INSTALLER");
  base::Result<Settings> s = engine.Update(
      base::Background(), 0, nullptr,
      {.Installer = installer, .ReadQob = [] { return base::Result<std::string>("QOB"); }});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Acme Tool is not installed by an installer here");
  EXPECT_FALSE(base::fs::ReadDir(engine.Root)) << "the root was made";
}

// An install waiting for the lock while an uninstall holds it and removes
// the root with the lock file: the install locks the lock file made anew
// and goes on, and a skip waits for the lock as well.
TEST_F(EngineTest, TheLockOutlivesAnUninstallThatRemovedIt) {
  ASSERT_FALSE(base::fs::MkdirAll(engine.Root + "/installer", 0755));
  base::Result<base::fs::Flock> held = base::fs::Flock::TryAcquire(
      engine.Root + "/installer/lock", base::fs::Flock::Mode::kExclusive);
  ASSERT_TRUE(held && *held);
  int waiting[2];
  ASSERT_EQ(pipe(waiting), 0);
  fake.answers[kInstall] = {{R"({"event":"done","package":"acme/tool","version":"1.0.0"})"}};
  base::Result<Settings> installed = std::unexpected(base::NewError("not run"));
  std::thread install([&] {
    installed = engine.Install(base::Background(), {}, [&](const Event& e) {
      if (e.Event == "wait") (void)!write(waiting[1], "w", 1);
    });
  });
  char c = 0;
  ASSERT_EQ(read(waiting[0], &c, 1), 1);
  ASSERT_FALSE(base::fs::RemoveAll(engine.Root));
  ASSERT_FALSE(held->Release());
  install.join();
  close(waiting[0]);
  close(waiting[1]);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(installed->Version, "1.0.0");
}

// execQob with a shell script in place of qob.
class ExecQobTest : public EngineTest {
 protected:
  void script(const std::string& body) {
    ASSERT_FALSE(base::fs::MkdirAll(engine.Root + "/installer", 0755));
    ASSERT_FALSE(putExecutable(engine.QobPath(), "#!/bin/sh\n" + body));
    engine.Run = nullptr;
  }
  base::Error run(const Args& args, std::vector<std::string>* lines = nullptr,
                  const base::Context& ctx = base::Background()) {
    return engine.execQob(ctx, args, [lines](std::string_view l) {
      if (lines) lines->emplace_back(l);
    });
  }
};

TEST_F(ExecQobTest, MessagesFromStandardError) {
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      // Without an error line, however much else was written, the exit;
      // qob's one-time notice of a first run is no error.
      {"printf 'a\\nb\\nc\\nd\\n' >&2; exit 3", "qob list: exit status 3"},
      {"printf 'no registry configured yet; added zorvik\\n' >&2; kill -9 $$",
       "qob list: signal: killed"},
      {"printf 'error: one\\ntwo\\n' >&2; exit 3", "one\ntwo"},
      {"printf 'a\\nerror: b\\nc\\n' >&2; exit 1", "b\nc"},
      // A notice before qob's error is not part of it, however many lines.
      {"printf 'no registry configured yet; added zorvik\\n\\nerror: pull: refused\\n' >&2; "
       "exit 1",
       "pull: refused"},
      {"printf 'warning: w\\nerror: first\\nnote\\nerror: last\\n  cause\\n' >&2; exit 1",
       "last\n  cause"},
      {"printf 'x\\nerror: b\\nc\\nd\\n' >&2; exit 1", "b\nc\nd"},
      {"echo 'error: only' >&2; exit 4", "only"},
      {"echo '   ' >&2; exit 4", "qob list: exit status 4"},
      {"exit 2", "qob list: exit status 2"},
  };
  for (const Case& c : cases) {
    script(c.body);
    base::Error err = run({"list"});
    EXPECT_EQ(err.message(), c.want) << c.body;
  }
}

TEST_F(ExecQobTest, LinesArgumentsDirectoryAndEnvironment) {
  env.Set("ZORVIK_PASSWORD", "secret");
  script("printf 'one\\r\\ntwo\\n%s\\n' \"$*\"; pwd; env | grep -c ZORVIK_PASSWORD; printf last");
  std::vector<std::string> lines;
  ASSERT_FALSE(run({"list", "--json"}, &lines));
  EXPECT_THAT(lines, ElementsAre("one", "two", "list --json", engine.Root, "0", "last"));
}

TEST_F(ExecQobTest, StandardErrorFloodStaysBounded) {
  script(
      "head -c 50000000 /dev/zero | tr '\\0' x >&2; echo >&2; echo 'error: the end' >&2; exit 1");
  base::Error err = run({"install"});
  EXPECT_EQ(err.message().substr(err.message().size() - 7), "the end");
  EXPECT_LE(err.message().size(), 64u * 1024 + 100);
}

// A child that ignores SIGTERM gets SIGKILL once KillNow is done, without
// waiting out the grace.
TEST_F(ExecQobTest, KillNowCutsTheGrace) {
  engine.TermGrace = std::chrono::minutes(10);
  auto [now, kill_now] = base::WithCancel(base::Background());
  engine.KillNow = now;
  script("trap '' TERM; echo started; while :; do sleep 1; done");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  const auto start = std::chrono::steady_clock::now();
  base::Error err = engine.execQob(ctx, {"install"}, [&](std::string_view l) {
    if (l != "started") return;
    cancel();
    kill_now();
  });
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

TEST_F(ExecQobTest, CancelEndsTheChildsProcessGroup) {
  engine.TermGrace = std::chrono::milliseconds(200);
  // The child ignores SIGTERM and starts a grandchild that holds the write
  // end of a FIFO: its end of file shows that the grandchild is gone.
  const std::string fifo = tmp.Path("held");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  base::Result<base::fs::UniqueFd> held = base::fs::Open(fifo, O_RDONLY | O_NONBLOCK);
  ASSERT_TRUE(held) << held.error().message();
  script("trap '' TERM; (echo started; exec sleep 1000) 3>'" + fifo + "' & wait");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err = engine.execQob(ctx, {"install"}, [&, cancel = cancel](std::string_view l) {
    if (l == "started") cancel();
  });
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.message();
  // The grandchild opened the FIFO before it wrote the line; the group's
  // end closes it. A grandchild left running fails the wait.
  pollfd end{.fd = held->get(), .events = POLLIN};
  ASSERT_EQ(poll(&end, 1, 60000), 1) << "the grandchild still runs";
  char byte;
  EXPECT_EQ(read(held->get(), &byte, 1), 0);
}

}  // namespace
}  // namespace qob::gui::installer
