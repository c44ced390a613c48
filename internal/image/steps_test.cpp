// The step loop over the fake VM tool: steps that run and steps taken from
// the cache, the key and what changes it, and the layers that reach the
// image.

#include "internal/image/steps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "internal/image/layer_fixtures.hpp"
#include "internal/image/layout.hpp"
#include "internal/image/step_cache.hpp"
#include "internal/image/step_inputs.hpp"
#include "internal/image/test_util.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::image {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace support = qob::tests::support;

// RunSteps refuses other architectures, so the fixture takes the host's and the tests run on any
// of them.
const platform::Platform kHost = {"linux", platform::Host().Arch};

// One platform's image as the build hands it to the steps: a base layer
// with /etc/os-release and a state layer, in a staging layout beside the
// output directory, and the step cache and fake VM tool of the test.
class RunStepsTest : public ::testing::Test {
 protected:
  RunStepsTest() {
    env.Set("FAKE_VELUND_LOG", tmp.Path("velund.log"));
    // Cleared so that values from the surrounding environment cannot steer the fake tool.
    env.Unset("FAKE_VELUND_VERSION");
    env.Unset("FAKE_VELUND_GUEST");
    env.Unset("FAKE_VELUND_FAIL");
    tmp.Put("recipe/greeting.txt", "hello\n");
    recipe.Name = "demo/img";
    // The pointers lead to members of this same fixture, which live as long as build does. NoCache
    // keeps its default of false, so the cache is in use unless a test says otherwise.
    build = {.Recipe = &recipe,
             .RecipeDir = tmp.Path("recipe"),
             .OutputDir = tmp.Path("out"),
             .LayoutDir = tmp.Path(".qob-image-x"),
             .PullsDir = tmp.Path("pulls"),
             .Steps = &runner,
             .StepCacheDir = tmp.Path("cache/image-steps/layers"),
             .DownloadDir = tmp.Path("cache/image-steps/downloads"),
             .Verbose = true,
             .Stdout = &out,
             .Stderr = &err};
  }

  // A layer of one file in the staging layout.
  std::pair<oci::Descriptor, std::string> Layer(const std::string& path,
                                                const std::string& content) {
    // The same path and content must give the same layer on each call: Reset rebuilds the base
    // layer before every run, and a different diff ID would change all step keys.
    base::Result<layerWriter> w = layout(build.LayoutDir).newLayer();
    EXPECT_TRUE(w);
    // An Error is true when something failed, so EXPECT_FALSE asserts success here.
    EXPECT_FALSE(w->bytes(path, 0644, content));
    base::Result<layerWriter::Closed> c = w->close();
    EXPECT_TRUE(c);
    return {c->descriptor, c->diffID};
  }

  // The image before its steps: base and state layers; state_content lets a
  // test change only the state layer.
  void Reset(const std::string& state_content = "receipt") {
    // Config, layers and history start over, while blobs from earlier runs stay in the staging
    // layout.
    cfg = {.Architecture = kHost.Arch, .OS = "linux"};
    cfg.Config.Env = {"PATH=/usr/bin:/bin"};
    cfg.RootFS.Type = "layers";
    layers.clear();
    history.clear();
    // The order matters: the state layer must come last, because its diff ID is read from the back
    // of the list below.
    for (const auto& [path, content] :
         {std::pair<std::string, std::string>{"/etc/os-release", "base"},
          {"/var/lib/qob/receipt.json", state_content}}) {
      auto [d, diff_id] = Layer(path, content);
      layers.push_back(d);
      cfg.RootFS.DiffIDs.push_back(diff_id);
    }
    state = cfg.RootFS.DiffIDs.back();
  }

  // Runs the steps on a fresh image; returns the step layers' digests.
  base::Result<std::vector<std::string>> Run() {
    // Without a fresh image, the step layers of the previous run would be part of the lower layers
    // and no key would ever match.
    Reset(state_content);
    // Points at the same cfg and layers the callback below appends to; this is how a step sees the
    // layers of the steps before it.
    StepState st{&cfg, &layers, state};
    base::Error e = RunSteps(
        base::Background(), build, kHost, st,
        [&](const oci::Descriptor& d, const std::string& diff_id, const std::string& created_by) {
          layers.push_back(d);
          cfg.RootFS.DiffIDs.push_back(diff_id);
          history.push_back(created_by);
        });
    if (e) return std::unexpected(e);
    std::vector<std::string> digests;
    // Skips the base and state layers at positions 0 and 1: after two steps there are four layers
    // and two digests are returned.
    for (size_t i = 2; i < layers.size(); ++i) digests.push_back(layers[i].digest);
    return digests;
  }

  // The names of the steps the tool ran, in order, since the last call.
  std::vector<std::string> Ran() {
    std::vector<std::string> ran;
    // A missing log reads as empty text, so a run that never called the tool gives an empty list.
    std::istringstream in(base::fs::ReadFile(tmp.Path("velund.log")).value_or(""));
    for (std::string line; std::getline(in, line);) {
      const base::json::Value args = base::json::Value::parse(line);
      // Each log line is a JSON array of arguments. Calls other than "run" are passed over, and
      // the last argument is the step's script because Step puts it there.
      if (args[0] == "run") ran.push_back(args.back());
    }
    ::unlink(tmp.Path("velund.log").c_str());
    // The log has been deleted by now, so the next call reports only what runs from here on. Some
    // tests call Ran just for that.
    return ran;
  }

  // The script is the last argument and is what Ran reports; many scripts end in a shell comment
  // such as "# greet" that the matchers look for.
  static recipe::ImageStep Step(std::string name, std::string script) {
    return {.Name = std::move(name), .Run = {"sh", "-c", std::move(script)}};
  }

  // Declared first because the runner's initializer needs its path, and so destroyed last.
  support::TempDir tmp;
  support::ScopedEnv env;
  VelundRunner runner{QOB_FAKE_VELUND, tmp.Path("cache/image-steps/velund")};
  recipe::Recipe recipe;
  base::StringWriter out, err;
  StepBuild build;
  ociclient::ImageConfig cfg;
  std::vector<oci::Descriptor> layers;
  std::string state;
  // Read by each Run, so a test can change the state layer between two runs.
  std::string state_content = "receipt";
  std::vector<std::string> history;
};

TEST_F(RunStepsTest, ChangedInputRerunsTheStepUnchangedOneReusesItsLayer) {
  recipe::ImageStep greet = Step("greet", "cp .qob/inputs/greeting etc/greeting # greet");
  // The input's name, not its source, is the file name the script finds under .qob/inputs.
  greet.Inputs = {{.Source = "greeting.txt", .Name = "greeting"}};
  // The second step reads the file the first one wrote, so it succeeds only if it boots with the
  // first step's layer.
  recipe.Image.Steps = {greet, Step("shout", "tr a-z A-Z < etc/greeting > etc/shout # shout")};

  base::Result<std::vector<std::string>> first = Run();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_THAT(Ran(), ElementsAre("cp .qob/inputs/greeting etc/greeting # greet",
                                 "tr a-z A-Z < etc/greeting > etc/shout # shout"));
  ASSERT_EQ(first->size(), 2u);
  // Exactly one entry: neither the base layer's files nor the staged input end up in the step's
  // layer.
  EXPECT_THAT(testing::LayerEntries(layout(build.LayoutDir).blobPath((*first)[0])),
              ElementsAre(::testing::StartsWith("etc/greeting file ")));
  EXPECT_THAT(testing::LayerEntries(layout(build.LayoutDir).blobPath((*first)[1])),
              ElementsAre(::testing::StartsWith("etc/shout file ")));
  // The history shows the arguments joined by spaces, so the script appears without quotes.
  EXPECT_THAT(history,
              ElementsAre("qob step greet: sh -c cp .qob/inputs/greeting etc/greeting # greet",
                          "qob step shout: sh -c tr a-z A-Z < etc/greeting > etc/shout # shout"));

  // Unchanged: nothing runs, the same layers come from the cache.
  ASSERT_EQ(Run().value(), *first);
  EXPECT_THAT(Ran(), IsEmpty());
  EXPECT_THAT(err.str(), HasSubstr("-> step greet: cached (" + (*first)[0] + ")\n"));

  // A changed input reruns its step, and the step after it sees a new layer.
  tmp.Put("recipe/greeting.txt", "bye\n");
  base::Result<std::vector<std::string>> changed = Run();
  ASSERT_TRUE(changed);
  // "hello" became "bye": the input digest changes the key of greet, and the new diff ID of its
  // layer then changes the key of shout, whose own definition is the same.
  EXPECT_THAT(Ran(), ElementsAre(HasSubstr("# greet"), HasSubstr("# shout")));
  EXPECT_NE((*changed)[0], (*first)[0]);
  EXPECT_NE((*changed)[1], (*first)[1]);

  // Only the state layer changed: no step runs.
  state_content = "other receipt";
  // The state layer gets a new diff ID, but keyLayers leaves it out, so both keys equal those of
  // the run before.
  ASSERT_TRUE(Run());
  EXPECT_THAT(Ran(), IsEmpty());

  // The work directory is gone and the lock released.
  EXPECT_THAT(support::Names(tmp.path()),
              Not(Contains(::testing::StartsWith(".qob-image-steps-"))));
  // Pruning is kept out while a build holds the shared lock, so an empty Skipped shows that
  // RunSteps let go of it.
  EXPECT_EQ(
      PruneSteps(tmp.Path("cache/image-steps"), DefaultStepCacheAge, false, true).value.Skipped,
      "");
}

TEST_F(RunStepsTest, RerunPolicies) {
  // Has network and no rerun policy. It is expected to run each time although its key stays the
  // same, so the default policy is what keeps it from the cache.
  recipe::ImageStep net = Step("net", "date +%N > etc/stamp # net");
  net.Network = true;
  recipe::ImageStep pinned_net = Step("pinned", "echo fixed > etc/fixed # pinned");
  pinned_net.Network = true;
  // With an explicit policy, a step with network is looked up in the cache like any other.
  pinned_net.Rerun = "if-changed";
  recipe::ImageStep always = Step("always", "echo same > etc/same # always");
  always.Rerun = "always";
  recipe.Image.Steps = {pinned_net, always, Step("after", "echo after > etc/after # after")};
  ASSERT_TRUE(Run());
  EXPECT_EQ(Ran().size(), 3u);
  // The always step reruns; its output is the same bytes, so the step after
  // it keeps its key.
  ASSERT_TRUE(Run());
  // "after" sits above a layer that was produced anew, yet it is a hit: "echo same" gives an
  // identical layer, so the diff ID in its key has not moved.
  EXPECT_THAT(Ran(), ElementsAre(HasSubstr("# always")));

  // The log is read once after both runs, so two entries mean the second run did not use the layer
  // the first one stored.
  recipe.Image.Steps = {net};
  ASSERT_TRUE(Run());
  ASSERT_TRUE(Run());
  EXPECT_THAT(Ran(), ElementsAre(HasSubstr("# net"), HasSubstr("# net")));

  // --no-cache runs everything and refreshes the entries it touches.
  recipe.Image.Steps = {pinned_net};
  // As the first step, "pinned" has the same lower layers and key as in the runs above, so without
  // this flag it would come from the cache.
  build.NoCache = true;
  ASSERT_TRUE(Run());
  EXPECT_THAT(Ran(), ElementsAre(HasSubstr("# pinned")));
}

TEST_F(RunStepsTest, DamagedCacheEntryIsAMissAndIsRewritten) {
  recipe.Image.Steps = {Step("s", "echo x > etc/x")};
  const std::vector<std::string> first = Run().value();
  // The result is dropped on purpose; the call empties the log so that the counts below start from
  // zero.
  Ran();
  const std::vector<std::string> entries = support::Names(build.StepCacheDir);
  ASSERT_EQ(entries.size(), 1u);
  const std::string entry = build.StepCacheDir + "/" + entries[0];

  // The first case breaks the layer file, the second the record about it. Each rerun repairs the
  // entry, so the second case starts from an intact one.
  for (const std::string damage : {"layer.tar.gz", "layer.json"}) {
    SCOPED_TRACE(damage);
    if (damage == "layer.json") {
      // Put takes a path relative to the temporary directory, so its root and the slash are cut
      // off: with root "/t", "/t/cache/x" becomes "cache/x".
      tmp.Put(entry.substr(tmp.path().size() + 1) + "/layer.json",
              R"({"digest":"sha256:)" + std::string(64, '0') + R"(","diffID":"x","size":1})");
    } else {
      tmp.Put(entry.substr(tmp.path().size() + 1) + "/layer.tar.gz", "edited");
    }
    // One rerun with the same digests as before: the damaged entry was not used, and running again
    // gives the same bytes.
    ASSERT_EQ(Run().value(), first);
    EXPECT_EQ(Ran().size(), 1u);
    // Measures the file in the cache itself, which shows that the rerun replaced the entry and did
    // not merely go around it.
    EXPECT_EQ(checkLayer(entry + "/layer.tar.gz").value().Digest, first[0]);
  }
}

TEST_F(RunStepsTest, StepsBootTheImageAsAssembledSoFar) {
  // Prints one value from each source: PATH from the image config, EXTRA from the step, and the
  // file from the base layer.
  recipe::ImageStep s = Step("env", "echo \"$PATH|$EXTRA|$(cat etc/os-release)\"");
  // Rendered with the build's vars and the platform: on amd64 this becomes "EXTRA=me-amd64".
  s.Env = {"EXTRA={{.Vars.WHO}}-{{.Arch}}"};
  build.Vars = {{"WHO", "me"}};
  recipe.Image.Steps = {s};
  base::Result<std::vector<std::string>> r = Run();
  ASSERT_TRUE(r) << r.error().message() << err.str();
  EXPECT_EQ(out.str(), "/usr/bin:/bin|me-" + kHost.Arch + "|base\n");
  // The image's reference in the tool names the recipe and the key.
  EXPECT_THAT(base::fs::ReadFile(tmp.Path("velund.log")).value_or(""),
              ::testing::ContainsRegex(
                  "\"--entrypoint\",\"sh\",\"docker.io/qob-build/demo-img:step-[0-9a-f]{16}\""));
}

TEST_F(RunStepsTest, RefusalsBeforeAnythingRuns) {
  recipe.Image.Steps = {Step("s", "true")};
  // The config and layers are still empty because Reset was not called; the refusals come before
  // either is read.
  StepState st{&cfg, &layers, state};
  auto add = [](const oci::Descriptor&, const std::string&, const std::string&) {};
  const std::string other_arch = kHost.Arch == "amd64" ? "arm64" : "amd64";
  EXPECT_EQ(RunSteps(base::Background(), build, {"linux", other_arch}, st, add).message(),
            "image steps run in a velund VM of this host's architecture (linux/" + kHost.Arch +
                "), never emulated: build linux/" + other_arch +
                " on such a host, or leave it out (--platform)");
  // Uses the host's platform below to get past the architecture check, which comes before the one
  // for a missing runner.
  build.Steps = nullptr;
  EXPECT_EQ(RunSteps(base::Background(), build, kHost, st, add).message(),
            "image steps need velund (put it on PATH or set QOB_VELUND): they run in a velund VM");

  // The runner exists but its binary does not, so the failure comes from asking for its identity,
  // the next check in line.
  VelundRunner missing(tmp.Path("nowhere/velund"), tmp.Path("v"));
  build.Steps = &missing;
  EXPECT_THAT(RunSteps(base::Background(), build, kHost, st, add).message(),
              ::testing::StartsWith("image steps: " + tmp.Path("nowhere/velund") + " version: "));

  // Without steps nothing is touched: no tool, no cache, no work directory.
  recipe.Image.Steps.clear();
  build.Steps = nullptr;
  // Both the foreign platform and the null runner would be refused if the recipe had a step.
  EXPECT_FALSE(RunSteps(base::Background(), build, {"windows", "amd64"}, st, add));
  // Only the directory written by the fixture is there, so the refusals above created nothing
  // either: they return before the work directory and the cache lock.
  EXPECT_THAT(support::Names(tmp.path()), ElementsAre("recipe"));
}

// A runner whose layers come from the test.
class ScriptedRunner : public StepRunner {
 public:
  explicit ScriptedRunner(std::string layer) : layer_(std::move(layer)) {}
  base::Result<std::string> Identity(const base::Context&) override { return "scripted"; }
  // Uses nothing of the request but LayerOut, so a test decides exactly which bytes RunSteps has
  // to check.
  base::Error RunStep(const base::Context&, const StepRequest& r) override {
    return copyFile(layer_, r.LayerOut);
  }

 private:
  std::string layer_;  // the layer file every step produces
};

TEST_F(RunStepsTest, LayerWithAnUncleanEntryFailsTheStepAndIsNotCached) {
  // The first entry is a plain relative directory; the absolute path of the second is what the
  // check refuses.
  tmp.Put("bad.tar.gz", fixtures::Gzip(fixtures::Tar({"etc/", "/etc/passwd"})));
  ScriptedRunner scripted(tmp.Path("bad.tar.gz"));
  build.Steps = &scripted;
  recipe.Image.Steps = {Step("bad", "true")};
  base::Result<std::vector<std::string>> r = Run();
  ASSERT_FALSE(r);
  // "step bad: " is added by RunSteps and the rest comes from the layer check.
  EXPECT_EQ(r.error().message(),
            "step bad: layer: entry \"/etc/passwd\" is not a clean relative path");
  // The check runs before cache.put, so the refused layer leaves no entry that a later run could
  // pick up.
  EXPECT_THAT(support::Names(build.StepCacheDir), IsEmpty());
}

TEST(StepKeyTest, CoversEverythingTheLayerComesFrom) {
  const recipe::ImageStep step{.Name = "s", .Run = {"sh", "-c", "x"}};
  const ociclient::ContainerConfig cfg{.User = "u", .Env = {"A=1"}, .WorkingDir = "/w"};
  const std::vector<stagedInput> inputs = {{"in", "sha256:1"}};
  const platform::Platform p{"linux", "amd64"};
  const std::string base = stepKey({"sha256:l"}, cfg, step, &inputs, p, "velund 1");
  EXPECT_THAT(base, ::testing::MatchesRegex("[0-9a-f]{64}"));
  // The same arguments must give the same key, or the cache would never hit.
  EXPECT_EQ(stepKey({"sha256:l"}, cfg, step, &inputs, p, "velund 1"), base);

  // Copies all arguments, applies one change and hashes again, so each row below differs from the
  // base key by its own change alone.
  auto with = [&](auto change) {
    std::vector<std::string> lower = {"sha256:l"};
    ociclient::ContainerConfig c = cfg;
    recipe::ImageStep s = step;
    std::vector<stagedInput> in = inputs;
    // Points at the copy, so edits to the list reach the key. It is passed by reference so that a
    // change can also set it to null.
    const std::vector<stagedInput>* in_ptr = &in;
    platform::Platform pl = p;
    std::string runner = "velund 1";
    change(lower, c, s, in, in_ptr, pl, runner);
    return stepKey(lower, c, s, in_ptr, pl, runner);
  };
  using L = std::vector<std::string>;
  using C = ociclient::ContainerConfig;
  using S = recipe::ImageStep;
  using I = std::vector<stagedInput>;
  using P = platform::Platform;
  // Each row names what it changes. "no inputs" passes a null list, which drops the field from the
  // record instead of emptying it.
  std::vector<std::pair<std::string, std::string>> keys = {
      {"lower", with([](L& l, C&, S&, I&, const I*&, P&, std::string&) { l.push_back("x"); })},
      {"env", with([](L&, C& c, S&, I&, const I*&, P&, std::string&) { c.Env.clear(); })},
      {"user", with([](L&, C& c, S&, I&, const I*&, P&, std::string&) { c.User = "v"; })},
      {"workdir", with([](L&, C& c, S&, I&, const I*&, P&, std::string&) { c.WorkingDir = "/"; })},
      {"run", with([](L&, C&, S& s, I&, const I*&, P&, std::string&) { s.Run[2] = "y"; })},
      {"step env", with([](L&, C&, S& s, I&, const I*&, P&, std::string&) { s.Env = {"B=2"}; })},
      {"network", with([](L&, C&, S& s, I&, const I*&, P&, std::string&) { s.Network = true; })},
      {"cpus", with([](L&, C&, S& s, I&, const I*&, P&, std::string&) { s.Cpus = 2; })},
      {"input digest",
       with([](L&, C&, S&, I& i, const I*&, P&, std::string&) { i[0].Digest = "x"; })},
      {"no inputs", with([](L&, C&, S&, I&, const I*& i, P&, std::string&) { i = nullptr; })},
      {"platform", with([](L&, C&, S&, I&, const I*&, P& p, std::string&) { p.Variant = "v2"; })},
      {"runner", with([](L&, C&, S&, I&, const I*&, P&, std::string& r) { r = "velund 2"; })},
  };
  // Compares each key with the base key, not with the other rows; the name tells which change went
  // unnoticed.
  for (const auto& [what, key] : keys) EXPECT_NE(key, base) << what;
}

TEST(StepStateTest, KeyLayersLeaveOutTheStateLayer) {
  ociclient::ImageConfig cfg;
  // The state layer stands in the middle, so the test shows that the layers after it are kept as
  // well as those before.
  cfg.RootFS.DiffIDs = {"sha256:base", "sha256:store", "sha256:state", "sha256:services"};
  // The layer list may be null here, since keyLayers reads only the config and the state ID.
  StepState st{&cfg, nullptr, "sha256:state"};
  EXPECT_THAT(st.keyLayers(), ElementsAre("sha256:base", "sha256:store", "sha256:services"));
}

}  // namespace
}  // namespace qob::image
