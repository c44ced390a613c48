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
#include "tests/support/files.hpp"
#include "tests/support/registry.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An image manifest with the empty config (digest config) and no layers;
// annotations, when given, is the text of its "annotations" object.
std::string EmptyManifest(const std::string& config, const std::string& annotations = "") {
  return R"({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",)"
         R"( "config": {"mediaType": "application/vnd.oci.empty.v1+json", "digest": ")" +
         config + R"(", "size": 2}, "layers": [])" +
         (annotations.empty() ? "" : R"(, "annotations": )" + annotations) + "}";
}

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
  ASSERT_TRUE(t.WaitFor("[ns]   tools/"));
  ASSERT_TRUE(t.WaitFor("Path: " + Host() + "/team"));

  // In: the tags of team/app, its signature tags held back.
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("[tag]  2.0.0"));
  ASSERT_TRUE(t.WaitFor("[repo] plugin"));
  ASSERT_TRUE(t.WaitFor("signature tags hidden, s shows"));
  ASSERT_TRUE(t.WaitFor("\u2713 signed"));
  t.Keys({"s"});
  ASSERT_TRUE(t.WaitFor("[sig]  sha256-"));
  ASSERT_TRUE(t.WaitFor("Showing signature/referrer tags"));
  t.Keys({"s"});
  ASSERT_TRUE(t.WaitFor("Signature/referrer tags hidden."));
  EXPECT_THAT(t.Screen(), Not(HasSubstr("[sig]")));

  // The details of a tag, a refresh, and up again onto the level left.
  t.Keys({"G"});
  ASSERT_TRUE(t.WaitFor(Host() + "/team/app:2.0.0"));  // the details' reference
  // The level listed again: the cursor starts on its first row. (The
  // "Loading" note lasts only until the listing comes, too short to be
  // seen for sure.)
  t.Keys({"r"});
  ASSERT_TRUE(t.WaitFor("Path: " + Host() + "/team/app/plugin"));
  ASSERT_TRUE(t.WaitFor("[tag]  2.0.0"));
  t.Keys({"BSpace"});
  // Up on team, the cursor on app: only that row has this kind.
  ASSERT_TRUE(t.WaitFor("Kind: repository+namespace"));
  ASSERT_TRUE(t.WaitFor("Path: " + Host() + "/team\n"));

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
  ASSERT_TRUE(t.WaitFor("Source  \u2502 referrer, statement"));
  t.Keys({"G"});  // the statement at the end of the page
  ASSERT_TRUE(t.WaitFor("\"spdxVersion\": \"SPDX-2.3\""));
  t.Keys({"M"});
  ASSERT_TRUE(t.WaitFor("packages [browse]"));
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("Print reference and quit"));
  t.Keys({"j", "j", "j", "j", "Enter"});
  ASSERT_TRUE(t.WaitFor("picked=[" + Host() + "/team/app:2.0.0]"));
  ASSERT_TRUE(t.WaitFor("qob-exit=0"));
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
  ASSERT_TRUE(t.WaitFor("pulled app@2.0.0 to app-2.0.0"));
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("pull --output app-2.0.0 " + Host() + "/team/app:2.0.0: done."));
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
      EmptyManifest(config, R"({"dev.zorvik.version": ")" + hostile +
                                R"(", "org.opencontainers.image.description": "desc)" + hostile +
                                R"(", "org.opencontainers.image.licenses": ")" + hostile + R"("})");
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
  // the cap and stay there while j repeats (one given up ends at once).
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
  // A describe cancelled for the row under the cursor ends before the next
  // one is cancelled: far fewer describes than rows passed.
  EXPECT_LT(fake->Count("", "^/v2/big/app/manifests/"), 100);
}

// Eight repositories whose listings never answer are opened and left one
// after another; then a fast repository's tags are drawn at once: a
// listing left holds no worker and no connection that a later one needs
// (they would wait out the 30 s limit of the calls left).
TEST(TuiViewsHanging, ListingsLeftHoldUpNoLaterListing) {
  Qob qob;
  auto fake = support::FakeRegistry::Start();
  ASSERT_TRUE(fake);
  const std::string config = fake->PutBlob("slow/zz", "{}");
  const std::string manifest = EmptyManifest(config);
  constexpr int kHanging = 8;
  for (int i = 1; i <= kHanging; ++i) {
    fake->PutManifest(fmt::format("slow/r{}", i), "1.0",
                      "application/vnd.oci.image.manifest.v1+json", manifest);
  }
  fake->PutManifest("slow/zz", "1.0", "application/vnd.oci.image.manifest.v1+json", manifest);
  // Every request about r1..r8 hangs: their listings, and the describes
  // of their rows.
  fake->Inject(
      {.fault = support::FakeRegistry::Fault::kHang, .path = "^/v2/slow/r[0-9]/", .count = 100000});
  const std::string level = fake->host() + "/slow";
  Terminal t(qob, ShellQuote(QOB_BINARY) + " browse --tui " + level);
  ASSERT_TRUE(t.WaitFor("[repo] zz"));
  for (int i = 1; i <= kHanging; ++i) {
    // The cursor is on r<i>, the level left last.
    const int catalogs = fake->Count("GET", "^/v2/_catalog");
    t.Keys({"Enter"});
    ASSERT_TRUE(t.WaitFor(fmt::format("Loading {}/r{} ...", level, i)));
    // The listing is running: it has asked for the catalog, and its tags
    // are asked for next.
    ASSERT_TRUE(fake->AwaitCount("GET", "^/v2/_catalog", catalogs + 1, std::chrono::seconds(60)))
        << "r" << i << " was never listed";
    t.Keys({"BSpace"});
    ASSERT_TRUE(t.WaitFor("Browsing " + level));
    t.Keys({"j"});
  }
  const auto opening = std::chrono::steady_clock::now();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("[tag]  1.0"));
  const auto took = std::chrono::steady_clock::now() - opening;
  std::printf(
      "after %d hanging listings left, the fast repository's tags were drawn %lld ms "
      "after Enter\n",
      kHanging,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_THAT(t.Screen(), HasSubstr("Path: " + level + "/zz"));
  // One listing, on the sanitizer build of qob beside other tests on two
  // cores and seen through tmux's 50 ms polls: a wide margin over the
  // second users get, far below the calls' limit that a held worker waits.
  EXPECT_LT(took, std::chrono::seconds(5));
  t.Keys({"q"});
  ASSERT_TRUE(t.WaitFor("qob-exit=0"));
}

// The registry of an installed package never answers: the outdated check
// at the start and seven more (o) hang; then a fast repository's tags are
// drawn at once. Each newer check replaces the one in flight, so no number
// of them holds the workers a listing needs (they would wait out each
// call's limit).
TEST(TuiViewsHanging, SilentOutdatedChecksHoldUpNoListing) {
  Qob qob;
  auto fake = support::FakeRegistry::Start();
  ASSERT_TRUE(fake);
  const std::string dir = qob.WorkDir() + "/bundle";
  support::MakeBundle(dir, "acme/app", "0.1.0", {{"share/app/data.txt", "0.1.0\n"}});
  RunResult pushed = qob({"push", fake->host() + "/acme/app:0.1.0", dir});
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  RunResult installed = qob({"install", fake->host() + "/acme/app:0.1.0"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  const std::string config = fake->PutBlob("fast/zz", "{}");
  fake->PutManifest("fast/zz", "1.0", "application/vnd.oci.image.manifest.v1+json",
                    EmptyManifest(config));
  fake->Inject(
      {.fault = support::FakeRegistry::Fault::kHang, .path = "^/v2/acme/", .count = 100000});
  fake->ClearRequests();

  constexpr int kChecks = 8;
  Terminal t(qob, ShellQuote(QOB_BINARY) + " tui " + fake->host() + "/fast");
  ASSERT_TRUE(t.WaitFor("Installed packages"));
  for (int i = 1; i <= kChecks; ++i) {
    // Each check has asked the silent registry before the next one starts.
    ASSERT_TRUE(fake->AwaitCount("", "^/v2/acme/", i, std::chrono::seconds(60)))
        << "check " << i << " never reached the registry";
    if (i < kChecks) t.Keys({"o"});
  }
  t.Keys({"Tab"});
  ASSERT_TRUE(t.WaitFor("[repo] zz"));
  const auto opening = std::chrono::steady_clock::now();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("[tag]  1.0"));
  const auto took = std::chrono::steady_clock::now() - opening;
  std::printf(
      "after %d silent outdated checks, the fast repository's tags were drawn %lld ms after "
      "Enter\n",
      kChecks,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // As for the listings left above: far below the calls' limit.
  EXPECT_LT(took, std::chrono::seconds(5));
  t.Keys({"q"});
  ASSERT_TRUE(t.WaitFor("qob-exit=0"));
}

// A registry whose manifests take 25 s to answer (tag and repository
// describes, and the pull of a tag, wait that long); its listings answer
// at once. One registry for the cases; each starts its own UI.
class TuiViewsSlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qob_ = std::make_unique<Qob>();
    fake_ = support::FakeRegistry::Start();
    ASSERT_TRUE(fake_);
    const std::string config = fake_->PutBlob("slow/app", "{}");
    const std::string manifest = EmptyManifest(config);
    for (int i = 0; i < 20; ++i) {
      fake_->PutManifest("slow/app", fmt::format("t{:02}", i),
                         "application/vnd.oci.image.manifest.v1+json", manifest);
    }
    fake_->Inject({.fault = support::FakeRegistry::Fault::kStall,
                   .method = "GET",
                   .path = "^/v2/slow/app/manifests/",
                   .count = 100000,
                   .trickle_ms = 25000 / static_cast<int>(manifest.size())});
  }
  static void TearDownTestSuite() {
    fake_.reset();
    qob_.reset();
  }

  // The browse view of slow/app in t, the cursor moved over a dozen tags,
  // each of which asked for its description.
  static void TwelveMovesOverSlowTags(TmuxPane& t) {
    ASSERT_TRUE(t.WaitFor("[tag]  t00"));
    t.Hold("j", 12);
    ASSERT_TRUE(t.WaitFor(fake_->host() + "/slow/app:t12"));  // the details' reference
    ASSERT_TRUE(t.WaitFor("Fetching metadata..."));
    EXPECT_GE(fake_->Count("GET", "^/v2/slow/app/manifests/"), 8) << "describes are waiting";
  }

  static std::unique_ptr<Qob> qob_;
  static std::unique_ptr<support::FakeRegistry> fake_;
};

std::unique_ptr<Qob> TuiViewsSlow::qob_;
std::unique_ptr<support::FakeRegistry> TuiViewsSlow::fake_;

// After the cursor has passed a dozen slow tags, q still ends the program
// at once, the calls in flight cancelled.
TEST_F(TuiViewsSlow, QuitDoesNotWaitForSlowManifests) {
  // The shell notes the time qob ended, in nanoseconds since the epoch.
  Terminal t(*qob_, ShellQuote(QOB_BINARY) + " browse --tui " + fake_->host() + "/slow/app; " +
                        kEchoEnded);
  TwelveMovesOverSlowTags(t);

  const auto pressed = std::chrono::system_clock::now();
  t.Keys({"q"});
  const std::optional<std::chrono::system_clock::time_point> ended = t.WaitForEnded();
  ASSERT_TRUE(ended);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(*ended - pressed);
  std::printf("q ended qob browse --tui after %lld ms\n", static_cast<long long>(took.count()));
  // Far below the 25 s of a describe; generous for a loaded machine and
  // the sanitizer build's exit.
  EXPECT_LT(took, std::chrono::seconds(5));
}

// After the same dozen moves, going up one level (a fast listing) is drawn
// at once: the listing waits behind none of the slow describes.
TEST_F(TuiViewsSlow, GoingUpIsDrawnAtOnceBehindSlowDescribes) {
  Terminal t(*qob_, ShellQuote(QOB_BINARY) + " browse --tui " + fake_->host() + "/slow/app");
  TwelveMovesOverSlowTags(t);

  const auto pressed = std::chrono::steady_clock::now();
  t.Keys({"BSpace"});
  ASSERT_TRUE(t.WaitFor("[repo] app"));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - pressed);
  std::printf("going up was drawn after %lld ms\n", static_cast<long long>(took.count()));
  // The figure includes the screen polls (every 50 ms) of tmux, and the
  // listing and drawing of the sanitizer build on a loaded machine (0.35 s
  // with two cores shared four ways): far below the 25 s of a describe
  // that the listing would wait behind.
  EXPECT_LT(took, std::chrono::seconds(5));
  t.Keys({"q"});
  ASSERT_TRUE(t.WaitFor("qob-exit=0"));
}

// Ctrl+C during a pull hand-over (the pull waiting on a slow manifest)
// stops the pull, and the UI comes back with the failure; nothing is left
// in the working directory. The pane's shell runs qob as a job of its own,
// as a user's shell does.
TEST_F(TuiViewsSlow, CtrlCDuringAPullReturnsToTheUI) {
  const std::vector<std::string> before = support::Names(qob_->WorkDir());
  TmuxPane t(*qob_, "pull", 100, 30, "TERM=tmux-256color", "PS1='$ ' /bin/sh");
  ASSERT_TRUE(t.WaitFor("$"));
  t.TypeLine(ShellQuote(QOB_BINARY) + " browse --tui " + fake_->host() +
             "/slow/app; echo qob-exit=$?");
  ASSERT_TRUE(t.WaitFor("[tag]  t00"));
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("Pull to ./app-t00"));
  t.Keys({"j", "j", "Enter"});
  const std::string label = "pull --output app-t00 " + fake_->host() + "/slow/app:t00";
  ASSERT_TRUE(t.WaitFor("==> qob " + label));
  t.Keys({"C-c"});
  ASSERT_TRUE(t.WaitFor("error: interrupted"));
  ASSERT_TRUE(t.WaitFor("Press Enter to return to qob..."));
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor(label + " failed: interrupted"));
  ASSERT_TRUE(t.WaitFor("[tag]  t00"));
  EXPECT_EQ(support::Names(qob_->WorkDir()), before);
  t.Keys({"q"});
  ASSERT_TRUE(t.WaitFor("qob-exit=0"));
}

// Ctrl+Z stops qob as a shell's job: the shell's screen comes back, and
// fg brings the UI back drawn whole, its keys working.
TEST_F(TuiViewsSlow, CtrlZSuspendsAndFgRedraws) {
  TmuxPane t(*qob_, "suspend", 100, 30, "TERM=tmux-256color", "PS1='$ ' /bin/sh");
  ASSERT_TRUE(t.WaitFor("$"));
  // Alone on its line: the shell takes a stopped job for ended and would
  // run what follows it.
  t.TypeLine(ShellQuote(QOB_BINARY) + " browse --tui " + fake_->host() + "/slow/app");
  ASSERT_TRUE(t.WaitFor("[tag]  t00"));
  t.Keys({"C-z"});
  ASSERT_TRUE(t.WaitFor("Stopped"));
  EXPECT_EQ(t.Display("#{alternate_on}"), "0\n");
  EXPECT_THAT(t.Screen(), Not(HasSubstr("[tag]  t00")));
  t.TypeLine("fg");
  ASSERT_TRUE(t.WaitFor("[tag]  t00"));
  ASSERT_TRUE(t.WaitFor("Theme: slate"));
  t.Keys({"j"});
  ASSERT_TRUE(t.WaitFor(fake_->host() + "/slow/app:t01"));  // the details' reference
  t.Keys({"q"});
  // The shell's screen, fg's line and the prompt after it.
  ASSERT_TRUE(t.WaitFor(fake_->host() + "/slow/app\n$"));
  t.TypeLine("echo qob-exit=$?");
  ASSERT_TRUE(t.WaitFor("qob-exit=0"));
}

// Ctrl+C at the password prompt of a login hand-over ends the prompt at
// once: the UI comes back with the login interrupted, without an Enter.
TEST_F(TuiViewsSlow, CtrlCAtTheLoginPromptReturnsToTheUI) {
  ASSERT_EQ((*qob_)({"registry", "add", "fake", fake_->host()}).code, 0);
  TmuxPane t(*qob_, "login", 100, 30, "TERM=tmux-256color", "PS1='$ ' /bin/sh");
  ASSERT_TRUE(t.WaitFor("$"));
  t.TypeLine(ShellQuote(QOB_BINARY) + " browse --tui " + fake_->host() +
             "/slow/app; echo qob-exit=$?");
  ASSERT_TRUE(t.WaitFor("[tag]  t00"));
  t.Keys({"R"});
  ASSERT_TRUE(t.WaitFor("Registry: " + fake_->host()));
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("Log in to " + fake_->host() + "..."));
  t.Keys({"j", "Enter"});  // Browse, Log in
  ASSERT_TRUE(t.WaitFor("Log in to " + fake_->host()));
  t.Type("me");
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("\nPassword:"));
  t.Keys({"C-c"});
  ASSERT_TRUE(t.WaitForHandOverPrompt("\nPassword:"));
  EXPECT_THAT(t.Screen(), HasSubstr("error: interrupted"));
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("login -u me " + fake_->host() + " failed: interrupted"));
  t.Keys({"q"});
  ASSERT_TRUE(t.WaitFor("qob-exit=0"));
}

}  // namespace
}  // namespace qob::tests::e2e
