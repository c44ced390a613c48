// Store and state layers and the image settings: where each package's files,
// receipts and links land in the image, the claims two packages cannot
// share, and how the recipe's settings change a base image's configuration.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/image/builder.hpp"
#include "internal/image/test_util.hpp"
#include "internal/platform/testing.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::image {
namespace {

using platform::testing::kLinuxAmd64;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LayerEntries;
using tests::support::TempDir;

// A manifest of name@version of type type, with entry points and files
// (paths only: the state layer reads no content).
manifest::Manifest Pkg(const std::string& name, const std::string& type,
                       std::map<std::string, std::string> entrypoints,
                       const std::vector<std::string>& files) {
  // Size and mode are fillers that satisfy the manifest's fields; no payload exists on disk, so
  // these manifests suit stateLayer but not storeLayer.
  manifest::Manifest m = tests::support::TestManifest(name, "1.0", kLinuxAmd64);
  m.Type = type;
  m.Entrypoints = std::move(entrypoints);
  for (const std::string& f : files) m.Files.push_back({.Path = f, .Size = 1, .Mode = 0644});
  return m;
}

// Sets up a builder with fixed directories and a fixed creation time, and a staging layout inside
// a temporary directory. Finished layers are read back from their blobs, so the tests check what
// was really written and not the builder's inner state.
class LayersTest : public ::testing::Test {
 protected:
  // The builder starts with an empty recipe; tests that need settings fill recipe_ later, and b_
  // sees the change.
  LayersTest() : b_(recipe_, {}) {
    b_.dataHome = "/var/lib/qob";
    b_.binDir = "/usr/local/bin";
    b_.created = base::Time::Unix(1738310400);  // 2025-01-31T08:00:00Z
    b_.staging = layout(tmp_.Path("staging"));
  }

  // Finds the blob by the layer's own digest, so a layer stored under another name would fail here
  // too.
  std::vector<std::string> Entries(const Layer& l) const {
    return LayerEntries(b_.staging.blobPath(l.descriptor.digest));
  }

  // The state layer's entries as "path -> target" for links and "path" for
  // files.
  std::vector<std::string> StateEntries(const std::vector<input>& inputs) {
    // A failed build is reported with its message and gives an empty list, so the caller's
    // comparison fails as well instead of reading an absent layer.
    base::Result<Layer> l = b_.stateLayer(inputs);
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return {};
    std::vector<std::string> out;
    for (const std::string& line : Entries(*l)) {
      std::vector<std::string> f;
      // Splits at single spaces. The condition s <= line.size() lets a last, empty field through
      // as well. In the listing, field 0 is the path, field 1 the kind and field 7 the link
      // target, or "-" when there is none.
      for (std::size_t s = 0, e; s <= line.size(); s = e + 1) {
        e = line.find(' ', s);
        if (e == std::string::npos) e = line.size();
        f.push_back(line.substr(s, e - s));
      }
      // Directories match neither test and are left out, so expectations name only what packages
      // claimed. The split relies on paths without spaces, which holds for the names used here.
      if (f[1] == "link") out.push_back(f[0] + " -> " + f[7]);
      if (f[1] == "file") out.push_back(f[0]);
    }
    return out;
  }

  // Declared before b_ because members are built in this order and destroyed in reverse: the
  // directory and the recipe are there before the builder and outlast it.
  TempDir tmp_;
  recipe::Recipe recipe_;
  builder b_;
};

// Pins the full listing: each parent directory appears once, before its first child, and files
// follow in manifest order. The tool's mode 0775 comes out as 755 because storeLayer masks it with
// 0755, and its size is 10, the bytes of "#!/bin/sh" and the newline.
TEST_F(LayersTest, StoreLayerHoldsTheManifestAndPayloadAtTheStoreDirectory) {
  const std::string bundle = tmp_.Path("bundle");
  manifest::Manifest m = tests::support::MakeBundle(
      bundle, "zorvik/tool", "1.0", {{"bin/tool", "#!/bin/sh\n", 0775}, {"share/doc/x", "doc"}},
      kLinuxAmd64);
  base::Result<Layer> l = b_.storeLayer({.m = m, .bundleDir = bundle});
  ASSERT_TRUE(l) << l.error().message();
  // The manifest's size is read from disk, so the test does not depend on how the bundle helper
  // formats its JSON.
  const std::string manifestSize = std::to_string(tmp_.Read("bundle/zorvik-package.json").size());
  // Without the leading "/", because the layer writer strips it from entry names.
  const std::string s = "var/lib/qob/store/zorvik/tool/1.0/linux-amd64/";
  EXPECT_THAT(
      Entries(*l),
      ElementsAre(
          "var/ dir 755 0:0 : 0 0 -", "var/lib/ dir 755 0:0 : 0 0 -",
          "var/lib/qob/ dir 755 0:0 : 0 0 -", "var/lib/qob/store/ dir 755 0:0 : 0 0 -",
          "var/lib/qob/store/zorvik/ dir 755 0:0 : 0 0 -",
          "var/lib/qob/store/zorvik/tool/ dir 755 0:0 : 0 0 -",
          "var/lib/qob/store/zorvik/tool/1.0/ dir 755 0:0 : 0 0 -", s + " dir 755 0:0 : 0 0 -",
          s + "zorvik-package.json file 644 0:0 : 0 " + manifestSize + " -",
          s + "payload/ dir 755 0:0 : 0 0 -", s + "payload/bin/ dir 755 0:0 : 0 0 -",
          s + "payload/bin/tool file 755 0:0 : 0 10 -", s + "payload/share/ dir 755 0:0 : 0 0 -",
          s + "payload/share/doc/ dir 755 0:0 : 0 0 -",
          s + "payload/share/doc/x file 644 0:0 : 0 3 -"));
}

// Covers a payload that changed after its manifest was made and a path that leaves the payload
// directory. Both fail after the layer was begun, so both also exercise the cleanup of an
// unfinished layer.
TEST_F(LayersTest, StoreLayerRefusesAPayloadThatDoesNotMatchItsManifest) {
  const std::string bundle = tmp_.Path("bundle");
  manifest::Manifest m =
      tests::support::MakeBundle(bundle, "tool", "1.0", {{"bin/tool", "12345"}}, kLinuxAmd64);
  // The manifest in m still records 5 bytes for this file, while the reader now gives only 3.
  tmp_.Put("bundle/payload/bin/tool", "123");
  base::Result<Layer> l = b_.storeLayer({.m = m, .bundleDir = bundle});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(),
            "/var/lib/qob/store/tool/1.0/linux-amd64/payload/bin/tool: wrote 3 bytes, expected 5");
  // Refused by the path check before the source is opened, so no such file has to exist.
  m.Files[0].Path = "../escape";
  l = b_.storeLayer({.m = m, .bundleDir = bundle});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(),
            "file \"../escape\": must be a clean relative slash-separated path");
  // Neither failed writer reached close, so no blob got a digest name and the temporary files were
  // removed along with the writers.
  EXPECT_THAT(tests::support::Names(tmp_.Path("staging/blobs/sha256")), IsEmpty());
}

// One package of each type shows who gets which links. The "pkg" tool gets its command and its
// shared files, the "generic" gen gets shared files but no command although it declares one, and
// the "site" package gets only its receipt and pointer, even with a file under share.
TEST_F(LayersTest, StateLayerLinksCommandsAndSharedFilesByPackageType) {
  manifest::Manifest tool = Pkg("tool", "pkg", {{"tool", "bin/tool"}},
                                {"bin/tool", "share/doc/tool/README", "share", "opt/x", "plug/a"});
  // Adds plug to the shared directories, which is why plug/a is linked while opt/x is not. The
  // plain file "share" gets no link because it has no directory part.
  tool.SharedDirs = {"plug"};
  manifest::Manifest gen = Pkg("gen", "generic", {{"gen", "bin/gen"}}, {"bin/gen", "lib/libg.so"});
  manifest::Manifest site = Pkg("site", "site", {{"s", "s"}}, {"share/s"});
  site.Platform.reset();
  const std::string t = "/var/lib/qob/store/tool/1.0/linux-amd64/payload/";
  // The expected order is byte order of the whole path, not the order of the inputs: usr sorts
  // before var, and lib before packages, plug, profiles and share.
  EXPECT_THAT(
      StateEntries({{.m = tool, .reference = "reg.example/tool:1.0", .digest = "sha256:ab"},
                    {.m = gen, .reference = "gen:1.0"},
                    {.m = site, .reference = "site:1.0"}}),
      ElementsAre(
          "usr/local/bin/tool -> " + t + "bin/tool",
          "var/lib/qob/lib/libg.so -> " +
              std::string("/var/lib/qob/store/gen/1.0/linux-amd64/payload/lib/libg.so"),
          "var/lib/qob/packages/gen/1.0/receipt.json", "var/lib/qob/packages/site/1.0/receipt.json",
          "var/lib/qob/packages/tool/1.0/receipt.json", "var/lib/qob/plug/a -> " + t + "plug/a",
          "var/lib/qob/profiles/default/gen.json", "var/lib/qob/profiles/default/site.json",
          "var/lib/qob/profiles/default/tool.json",
          "var/lib/qob/share/doc/tool/README -> " + t + "share/doc/tool/README"));
}

// Compares whole file texts, so indentation, key order and the final newline are pinned along with
// the values.
TEST_F(LayersTest, ReceiptsAndPointersReadAsAnInstallationWritesThem) {
  manifest::Manifest tool = Pkg("tool", "pkg", {{"tool", "bin/tool"}}, {"bin/tool"});
  // No platform, digest or entry points: its receipt shows that such keys are left out rather than
  // written empty.
  manifest::Manifest neutral = Pkg("data", "generic", {}, {});
  neutral.Platform.reset();
  base::Result<Layer> l =
      b_.stateLayer({{.m = tool, .reference = "reg.example/tool:1.0", .digest = "sha256:ab"},
                     {.m = neutral, .reference = "data:1.0"}});
  ASSERT_TRUE(l);
  const std::string dir = tmp_.Path("unpacked");
  // Unpacks with the system's tar, so the layer is also read by a program other than the project's
  // own reader. A returned error is true, hence ASSERT_FALSE.
  ASSERT_FALSE(base::exec::Run(base::Background(),
                               {.path = "/bin/tar",
                                .args = {"-xzf", b_.staging.blobPath(l->descriptor.digest), "-C",
                                         tmp_.path(), "--one-top-level=unpacked"}}));
  EXPECT_EQ(tmp_.Read("unpacked/var/lib/qob/packages/tool/1.0/receipt.json"), R"({
  "name": "tool",
  "version": "1.0",
  "type": "pkg",
  "platform": {
    "os": "linux",
    "arch": "amd64"
  },
  "reference": "reg.example/tool:1.0",
  "digest": "sha256:ab",
  "entrypoints": {
    "tool": "bin/tool"
  },
  "installed_at": "2025-01-31T08:00:00Z"
}
)");
  EXPECT_EQ(tmp_.Read("unpacked/var/lib/qob/packages/data/1.0/receipt.json"), R"({
  "name": "data",
  "version": "1.0",
  "type": "generic",
  "reference": "data:1.0",
  "installed_at": "2025-01-31T08:00:00Z"
}
)");
  EXPECT_EQ(tmp_.Read("unpacked/var/lib/qob/profiles/default/tool.json"),
            "{\n  \"version\": \"1.0\"\n}\n");
}

// Each row builds a state layer that must fail with exactly the given message. The clash messages
// name the package that claimed the path first, then the later one, apart from the
// file-and-directory row, where the owner of the file comes first.
TEST_F(LayersTest, ConflictsAndBadEntryPointsEndTheStateLayer) {
  struct Case {
    std::string name;
    std::vector<manifest::Manifest> packages;
    std::string want;
  };
  // The clashes cover two links with one path and a file at a path where another package needs a
  // directory; the other rows fail on one package's own names.
  const std::vector<Case> cases = {
      {"one command",
       {Pkg("a", "pkg", {{"tool", "bin/t"}}, {}), Pkg("b", "pkg", {{"tool", "bin/t"}}, {})},
       "a and b both claim /usr/local/bin/tool"},
      {"one shared file",
       {Pkg("a", "generic", {}, {"share/doc/README"}), Pkg("b", "pkg", {}, {"share/doc/README"})},
       "a and b both claim /var/lib/qob/share/doc/README"},
      {"a file where a directory must be",
       {Pkg("a", "generic", {}, {"share/x"}), Pkg("b", "generic", {}, {"share/x/y"})},
       "a and b both claim /var/lib/qob/share/x"},
      {"empty command", {Pkg("a", "pkg", {{"", "bin/t"}}, {})}, "a: invalid command name \"\""},
      {"command with a slash",
       {Pkg("a", "pkg", {{"x/y", "bin/t"}}, {})},
       "a: invalid command name \"x/y\""},
      {"dot command", {Pkg("a", "pkg", {{".", "bin/t"}}, {})}, "a: invalid command name \".\""},
      {"dot-dot command",
       {Pkg("a", "pkg", {{"..", "bin/t"}}, {})},
       "a: invalid command name \"..\""},
      {"escaping target",
       {Pkg("a", "pkg", {{"t", "../t"}}, {})},
       "a: entrypoint \"t\": must be a clean relative slash-separated path"},
      {"unclean package name",
       {Pkg("a/./b", "pkg", {}, {})},
       "invalid package name \"a/./b\": empty or \".\" path element"},
      {"dot-dot version", {Pkg("a", "pkg", {}, {})}, "invalid version \"..\""},
  };
  // Taken by value so that the row below can be changed although the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // Pkg gives every manifest version 1.0, so this row gets its bad version here. The comparison
    // is by row name: renaming the row without changing this line would leave a valid package.
    if (c.name == "dot-dot version") c.packages[0].Version = "..";
    std::vector<input> inputs;
    for (const manifest::Manifest& m : c.packages) inputs.push_back({.m = m});
    base::Result<Layer> l = b_.stateLayer(inputs);
    // Ends the whole test at the first row that builds, since there is no error to read then.
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), c.want);
  }
  // Sharing a directory is no conflict.
  EXPECT_TRUE(b_.stateLayer(
      {{.m = Pkg("a", "pkg", {}, {"share/doc/a"})}, {.m = Pkg("b", "pkg", {}, {"share/doc/b"})}}));
}

// Store layers can be shared between builds because their bytes do not depend on the time; the
// state layer carries the time in each receipt's installed_at.
TEST_F(LayersTest, OnlyTheStateLayerChangesWithTheCreationTime) {
  const std::string bundle = tmp_.Path("bundle");
  manifest::Manifest m = tests::support::MakeBundle(bundle, "tool", "1.0", {{"bin/tool", "x"}});
  const input in{.m = m, .bundleDir = bundle, .reference = "tool:1.0"};
  base::Result<Layer> store1 = b_.storeLayer(in), state1 = b_.stateLayer({in});
  // A second build with nothing changed separates a real effect of the time from output that
  // varies by itself.
  base::Result<Layer> state1again = b_.stateLayer({in});
  // One second later than the fixture's time, the smallest step that installed_at can show in the
  // receipt format used here.
  b_.created = base::Time::Unix(1738310401);
  base::Result<Layer> store2 = b_.storeLayer(in), state2 = b_.stateLayer({in});
  ASSERT_TRUE(store1 && state1 && state1again && store2 && state2);
  EXPECT_EQ(store1->descriptor, store2->descriptor);
  EXPECT_EQ(state1->descriptor, state1again->descriptor);
  // Compares the hash of the uncompressed tar, so the difference is shown in the content itself.
  EXPECT_NE(state1->diffID, state2->diffID);
  // Without inputs the state layer is still written, empty.
  base::Result<Layer> empty = b_.stateLayer({});
  ASSERT_TRUE(empty);
  EXPECT_THAT(Entries(*empty), IsEmpty());
}

// The first half sets nearly every field over a filled base configuration and shows which values
// are rendered, replaced, merged or kept. The second half sets only a command.
TEST_F(LayersTest, ImageSettingsChangeTheBaseConfiguration) {
  recipe_.Vars = {};
  // Template variables come from the builder's vars, not from the recipe's Vars, which are emptied
  // above: "u{{.Vars.PORT}}" becomes "u9000".
  b_.vars = {{"PORT", "9000"}};
  recipe_.Image = {.Entrypoint = {"/usr/local/bin/{{.Arch}}"},
                   .Env = {"PATH=/opt/{{.Arch}}/bin", "LANG=C", "LANG=C.UTF-8", "BARE"},
                   .Workdir = "/w/{{.OS}}",
                   .User = "u{{.Vars.PORT}}",
                   .Expose = {"8080", "53/udp", "{{.Arch}}"},
                   .Volumes = {"/data/{{.Arch}}", "/keep"},
                   .Labels = {{"base", "new {{.Arch}}"}, {"{{.Arch}}", "k"}},
                   .StopSignal = "SIG{{.Arch}}"};
  // The base shares some keys with the recipe (PATH, BARE, /keep, the label base) and has some of
  // its own (HOME, 80/tcp, the label other), so that both replacing and keeping can be seen.
  ociclient::ContainerConfig c{.User = "root",
                               .ExposedPorts = {"80/tcp"},
                               .Env = {"PATH=/usr/bin", "HOME=/root", "BARE"},
                               .Cmd = std::vector<std::string>{"sh"},
                               .Volumes = {"/keep"},
                               .Labels = {{"base", "old"}, {"other", "x"}}};
  ASSERT_FALSE(b_.applyConfig(c, kLinuxAmd64));
  EXPECT_EQ(c.Entrypoint, std::vector<std::string>{"/usr/local/bin/amd64"});
  EXPECT_FALSE(c.Cmd);  // a new entry point drops the base's command
  // PATH is erased from its first place and appended, LANG=C gives way to LANG=C.UTF-8, and HOME
  // is untouched. BARE has no "=", so its prefix "BARE=" does not match the base's plain "BARE"
  // and both stay.
  EXPECT_THAT(c.Env,
              ElementsAre("HOME=/root", "BARE", "PATH=/opt/amd64/bin", "LANG=C.UTF-8", "BARE"));
  EXPECT_EQ(c.WorkingDir, "/w/linux");
  EXPECT_EQ(c.User, "u9000");
  EXPECT_EQ(c.StopSignal, "SIG{{.Arch}}");
  // Ports are not rendered: the template text stays and gets "/tcp" like any port without a
  // protocol. The base's port keeps the first place.
  EXPECT_THAT(c.ExposedPorts, ElementsAre("80/tcp", "8080/tcp", "53/udp", "{{.Arch}}/tcp"));
  // "/keep" is in both lists and appears once, at the base's position.
  EXPECT_THAT(c.Volumes, ElementsAre("/keep", "/data/amd64"));
  EXPECT_EQ(c.Labels, (std::map<std::string, std::string>{
                          {"base", "new amd64"}, {"other", "x"}, {"{{.Arch}}", "k"}}));

  // Replaces all image settings at once, so nothing from the first half carries over. Without a
  // recipe entry point the base's one stays and only the command changes.
  recipe_.Image = {.Cmd = {"serve", "{{.OS}}"}};
  ociclient::ContainerConfig keep{.Entrypoint = std::vector<std::string>{"/e"}};
  ASSERT_FALSE(b_.applyConfig(keep, kLinuxAmd64));
  EXPECT_EQ(keep.Entrypoint, std::vector<std::string>{"/e"});
  EXPECT_EQ(keep.Cmd, (std::vector<std::string>{"serve", "linux"}));
}

}  // namespace
}  // namespace qob::image
