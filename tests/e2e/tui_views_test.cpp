// The browse, registries and document views of the terminal UI, run as a
// user runs them: the real qob in a 100 by 30 terminal of a private tmux
// server, against one docker-registry on loopback (namespaces,
// repositories, signed tags with their signature tags, an SBOM
// attestation) and, for hostile answers, the scripted fake registry. Each
// session drives many steps and waits for the screen to show what a step
// expects.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "core/base/exec.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/e2e/tmux_pane.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/fake_registry.hpp"
#include "tests/support/registry.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A 100 by 30 pane running one command line; when it ends, the pane shows
// "qob-exit=<status>" and stays.
class Terminal : public TmuxPane {
 public:
  Terminal(const Qob& qob, const std::string& line)
      : TmuxPane(qob, "tmux-" + std::to_string(++sessions_), 100, 30, "TERM=tmux-256color",
                 "sh -c " + ShellQuote(line + "; echo qob-exit=$?; exec cat")) {}
  std::string Title() { return Display("#{pane_title}"); }

 private:
  static inline int sessions_ = 0;
};

class TuiViewsTest : public ::testing::Test {
 protected:
  // One registry for the program: the namespaces team and team/tools, the
  // repository team/app (two signed versions, an SBOM on 2.0.0) that also
  // holds team/app/plugin, and solo at the top.
  static void SetUpTestSuite() {
    qob_ = std::make_unique<Qob>();
    base::Result<support::Registry> r = support::Registry::Start({});
    ASSERT_TRUE(r) << r.error().message();
    registry_ = std::make_unique<support::Registry>(std::move(*r));
    for (const auto& [repo, version] :
         std::vector<std::pair<std::string, std::string>>{{"team/app", "1.0.0"},
                                                          {"team/app", "2.0.0"},
                                                          {"team/app/plugin", "0.1.0"},
                                                          {"team/tools/lint", "3.0.0"},
                                                          {"solo", "1.0.0"}}) {
      std::string name = repo.substr(repo.rfind('/') + 1);
      std::string dir = qob_->WorkDir() + "/bundle-" + name + "-" + version;
      support::MakeBundle(dir, name, version, {{"share/" + name + "/v.txt", version + "\n"}});
      RunResult pushed = (*qob_)({"push", Host() + "/" + repo + ":" + version, dir});
      ASSERT_EQ(pushed.code, 0) << pushed.err;
    }
    qob_->tmp.Put("work/sbom.json", R"({"spdxVersion": "SPDX-2.3", "packages": []})");
    RunResult attested = (*qob_)({"attest", "add", "--no-sign", "--type", "spdx", "--file",
                                  "sbom.json", Host() + "/team/app:2.0.0"});
    ASSERT_EQ(attested.code, 0) << attested.err;
  }

  static void TearDownTestSuite() {
    registry_.reset();
    qob_.reset();
  }

  static std::string Host() { return registry_->host(); }
  static std::string QobLine(const std::vector<std::string>& args) {
    std::string line = ShellQuote(QOB_BINARY);
    for (const std::string& a : args) line += " " + ShellQuote(a);
    return line;
  }

  static std::unique_ptr<Qob> qob_;
  static std::unique_ptr<support::Registry> registry_;
};

std::unique_ptr<Qob> TuiViewsTest::qob_;
std::unique_ptr<support::Registry> TuiViewsTest::registry_;

TEST_F(TuiViewsTest, BrowsesLevelsSignaturesAndRegistries) {
  Terminal t(*qob_, QobLine({"tui", Host() + "/team"}));
  ASSERT_TRUE(t.WaitFor("[packages] browse"));
  t.Keys({"Tab"});
  ASSERT_TRUE(t.WaitFor("[r+ns] app/"));
  EXPECT_THAT(t.Screen(), HasSubstr("[ns]   tools/"));
  EXPECT_THAT(t.Screen(), HasSubstr("Path: " + Host() + "/team"));

  // In: the tags of team/app, its signature tags held back.
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("[tag]  2.0.0"));
  EXPECT_THAT(t.Screen(), HasSubstr("[repo] plugin"));
  ASSERT_TRUE(t.WaitFor("signature tags hidden, s shows"));
  ASSERT_TRUE(t.WaitFor("\u2713 signed"));
  t.Keys({"s"});
  ASSERT_TRUE(t.WaitFor("[sig]  sha256-"));
  EXPECT_THAT(t.Screen(), HasSubstr("Showing signature/referrer tags"));
  t.Keys({"s"});
  ASSERT_TRUE(t.WaitFor("Signature/referrer tags hidden."));
  EXPECT_THAT(t.Screen(), Not(HasSubstr("[sig]")));

  // The details of a tag, a refresh, and up again onto the level left.
  t.Keys({"G"});
  ASSERT_TRUE(t.WaitFor(Host() + "/team/app:2.0.0"));  // the details' reference
  t.Keys({"r"});
  ASSERT_TRUE(t.WaitFor("Loading " + Host() + "/team/app ..."));
  ASSERT_TRUE(t.WaitFor("[tag]  2.0.0"));
  t.Keys({"BSpace"});
  // Up on team, the cursor on app: only that row has this kind.
  ASSERT_TRUE(t.WaitFor("Kind: repository+namespace"));
  EXPECT_THAT(t.Screen(), HasSubstr("Path: " + Host() + "/team\n"));

  // The registries view and its add form; the new context's menu opens.
  t.Keys({"R"});
  ASSERT_TRUE(t.WaitFor("Registries: "));
  t.Keys({"a"});
  ASSERT_TRUE(t.WaitFor("Add a registry (qob registry add)"));
  t.Type("work");
  t.Keys({"Tab"});
  t.Type(Host());
  t.Keys({"Tab"});
  t.Type("/team/");
  t.Keys({"Enter"});
  // "Added registry work." shows only until the new context's menu replaces
  // it, too briefly to be seen on a busy machine: wait for the menu.
  ASSERT_TRUE(t.WaitFor("Actions for registry work."));
  ASSERT_TRUE(t.WaitFor("work  " + Host() + "/team"));
  t.Keys({"Escape"});
  ASSERT_TRUE(t.WaitFor("→/b browse"));  // the menu closed
  t.Keys({"l"});
  ASSERT_TRUE(t.WaitFor("[r+ns] app/"));
  t.Keys({"q"});
  ASSERT_TRUE(t.WaitFor("qob-exit=0"));
  RunResult contexts = (*qob_)({"registry", "list"});
  EXPECT_THAT(contexts.out, HasSubstr("work"));
}

TEST_F(TuiViewsTest, AttestationPageAndThePickedReference) {
  Terminal t(*qob_, "ref=$(" + QobLine({"browse", "--tui", Host() + "/team/app"}) +
                        "); echo \"picked=[$ref]\"");
  ASSERT_TRUE(t.WaitFor("[tag]  2.0.0"));
  t.Keys({"G", "Enter"});
  ASSERT_TRUE(t.WaitFor("Attestations (SBOMs"));  // cut to the panel
  t.Keys({"j", "j", "j", "Enter"});               // Install, Install (force), Pull, Attestations
  ASSERT_TRUE(t.WaitFor("1 attestation(s) on " + Host() + "/team/app:2.0.0."));
  ASSERT_TRUE(t.WaitFor("spdx attestation"));
  EXPECT_THAT(t.Screen(), HasSubstr("Source  \u2502 referrer, statement"));
  t.Keys({"G"});  // the statement at the end of the page
  ASSERT_TRUE(t.WaitFor("\"spdxVersion\": \"SPDX-2.3\""));
  t.Keys({"M"});
  ASSERT_TRUE(t.WaitFor("packages [browse]"));
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("Print reference and quit"));
  t.Keys({"j", "j", "j", "j", "Enter"});
  ASSERT_TRUE(t.WaitFor("picked=[" + Host() + "/team/app:2.0.0]"));
  EXPECT_THAT(t.Screen(), HasSubstr("qob-exit=0"));
}

// The UI as a picker whose standard output is a file: a pull hand-over
// prints to the terminal, and the file holds only the picked reference.
TEST_F(TuiViewsTest, APickerFileHoldsOnlyTheReference) {
  Terminal t(*qob_, QobLine({"browse", "--tui", Host() + "/team/app"}) + " > picked.txt");
  ASSERT_TRUE(t.WaitFor("[tag]  2.0.0"));
  t.Keys({"G", "Enter"});
  ASSERT_TRUE(t.WaitFor("Pull to ./app-2.0.0"));
  t.Keys({"j", "j", "Enter"});  // Install, Install (force), Pull
  ASSERT_TRUE(t.WaitFor("Press Enter to return to qob..."));
  EXPECT_THAT(t.Screen(), HasSubstr("pulled app@2.0.0 to app-2.0.0"));
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("pull " + Host() + "/team/app:2.0.0: done."));
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("Print reference and quit"));
  t.Keys({"j", "j", "j", "j", "Enter"});
  ASSERT_TRUE(t.WaitFor("qob-exit=0"));
  EXPECT_EQ(qob_->tmp.Read("work/picked.txt"), Host() + "/team/app:2.0.0\n");
}

TEST_F(TuiViewsTest, TheOwnManual) {
  Terminal t(*qob_, QobLine({"manual", "--tui"}));
  ASSERT_TRUE(t.WaitFor("[manual]"));
  ASSERT_TRUE(t.WaitFor("(qob manual "));
  t.Keys({"j"});
  ASSERT_TRUE(t.WaitFor("Lines 1-"));
  t.Keys({"q"});
  ASSERT_TRUE(t.WaitFor("qob-exit=0"));
}

// A registry that answers with hostile names and annotations: nothing of
// them drives the terminal, names that are no tag are not listed, and the
// describes of a long level stay under the cap however fast j repeats.
TEST(TuiViewsHostile, NamesAndAnnotationsAndTheDescribeCap) {
  Qob qob;
  auto fake = support::FakeRegistry::Start();
  ASSERT_TRUE(fake);
  const std::string hostile =
      "\\u001b]0;pwned\\u0007\\u001b]52;c;ZXZpbA==\\u0007\\u001b[2J\\u009b31m\\u202eend";
  const std::string config = fake->PutBlob("evil/app", "{}");
  const std::string manifest =
      R"({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",)"
      R"( "config": {"mediaType": "application/vnd.oci.empty.v1+json", "digest": ")" +
      config + R"(", "size": 2}, "layers": [], "annotations": {"dev.zorvik.version": ")" + hostile +
      R"(", "org.opencontainers.image.description": "desc)" + hostile +
      R"(", "org.opencontainers.image.licenses": ")" + hostile + R"("}})";
  for (const std::string tag : {"1.0", "../../x", "t\x1b]0;x\x07"}) {
    fake->PutManifest("evil/app", tag, "application/vnd.oci.image.manifest.v1+json", manifest);
  }
  for (int i = 0; i < 2000; ++i) {
    fake->PutManifest("big/app", fmt::format("t{:04}", i),
                      "application/vnd.oci.image.manifest.v1+json", manifest);
  }

  Terminal t(qob, ShellQuote(QOB_BINARY) + " browse --tui " + fake->host() + "/evil/app");
  ASSERT_TRUE(t.WaitFor("[tag]  1.0"));
  const std::string title = t.Title();
  ASSERT_TRUE(t.WaitFor("desc\uFFFD]0;pwned\uFFFD"));
  std::string screen = t.Screen();
  EXPECT_THAT(screen, HasSubstr("Tags: 1"));
  EXPECT_THAT(screen, Not(HasSubstr("../../x")));
  EXPECT_THAT(screen, HasSubstr("\u2192 \uFFFD]0;pwned"));
  EXPECT_THAT(screen, HasSubstr("Theme: slate"));  // nothing cleared the frame
  EXPECT_EQ(t.Title(), title);
  EXPECT_THAT(t.Title(), Not(HasSubstr("pwned")));

  // Every describe of the long level hangs: the requests in flight reach
  // the cap and stay there while j repeats.
  fake->Inject({.fault = support::FakeRegistry::Fault::kHang,
                .path = "^/v2/big/app/manifests/",
                .count = 100000});
  t.Keys({"BSpace"});
  ASSERT_TRUE(t.WaitFor("[repo] app"));
  t.Keys({"BSpace"});
  ASSERT_TRUE(t.WaitFor("[ns]   big/"));
  fake->ClearRequests();
  t.Keys({"k", "Enter"});
  ASSERT_TRUE(t.WaitFor("Path: " + fake->host() + "/big/app"));
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("[tag]  t0000"));
  t.Hold("j", 300);
  ASSERT_TRUE(t.WaitFor(fake->host() + "/big/app:t0300"));  // the details' reference
  EXPECT_EQ(fake->MaxInFlight(), 8);
  EXPECT_EQ(fake->Count("", "^/v2/big/app/manifests/"), 8);
}

// A registry whose manifests take 25 s to answer: after the cursor has
// passed a dozen tags (each asking for its description), q still ends the
// program at once, the calls in flight cancelled.
TEST(TuiViewsSlow, QuitDoesNotWaitForSlowManifests) {
  Qob qob;
  auto fake = support::FakeRegistry::Start();
  ASSERT_TRUE(fake);
  const std::string config = fake->PutBlob("slow/app", "{}");
  const std::string manifest =
      R"({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",)"
      R"( "config": {"mediaType": "application/vnd.oci.empty.v1+json", "digest": ")" +
      config + R"(", "size": 2}, "layers": []})";
  for (int i = 0; i < 20; ++i) {
    fake->PutManifest("slow/app", fmt::format("t{:02}", i),
                      "application/vnd.oci.image.manifest.v1+json", manifest);
  }
  fake->Inject({.fault = support::FakeRegistry::Fault::kStall,
                .method = "GET",
                .path = "^/v2/slow/app/manifests/",
                .count = 100000,
                .trickle_ms = 25000 / static_cast<int>(manifest.size())});

  // The shell notes the time qob ended, in nanoseconds since the epoch.
  Terminal t(qob, ShellQuote(QOB_BINARY) + " browse --tui " + fake->host() +
                      "/slow/app; echo ended=$(date +%s%N)");
  ASSERT_TRUE(t.WaitFor("[tag]  t00"));
  t.Hold("j", 12);
  ASSERT_TRUE(t.WaitFor(fake->host() + "/slow/app:t12"));  // the details' reference
  ASSERT_TRUE(t.WaitFor("Fetching metadata..."));
  EXPECT_GE(fake->Count("GET", "^/v2/slow/app/manifests/"), 8) << "describes are waiting";

  const auto pressed = std::chrono::system_clock::now();
  t.Keys({"q"});
  ASSERT_TRUE(t.WaitFor("qob-exit="));
  const std::string screen = t.Screen();
  const std::size_t at = screen.find("ended=");
  ASSERT_NE(at, std::string::npos) << screen;
  const auto ended = std::chrono::system_clock::time_point(
      std::chrono::nanoseconds(std::stoll(screen.substr(at + 6))));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - pressed);
  std::printf("q ended qob browse --tui after %lld ms\n", static_cast<long long>(took.count()));
  // Far below the 25 s of a describe; generous for a loaded machine and
  // the sanitizer build's exit.
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace qob::tests::e2e
