// Registry commands against hostile registries, run as a user runs them:
// the scripted fake registry serves large graphs and catalogs, endless
// listings and echoed credentials. The memory of a qob run (its peak
// resident size, sanitizers included) stays within a stated margin of the
// same command's on a graph or catalog of one piece.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/hash.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/oci/base64.hpp"
#include "internal/oci/descriptor.hpp"
#include "internal/oci/pack.hpp"
#include "internal/ociclient/test_fixtures.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/support/fake_registry.hpp"
#include "tests/support/files.hpp"

namespace qob::tests::e2e {
namespace {

using support::FakeRegistry;
using ::testing::HasSubstr;
using ::testing::Not;

// How much more than the same command on a graph or catalog of one piece
// a run may hold at its peak, in KiB: a few pieces' worth (the sanitizer
// build measures about 1 MiB more). A command that kept every manifest or
// page read would hold 16 MiB (cp) or 24 MiB (search) more.
constexpr int64_t kMarginKiB = 6 * 1024;

class HostileRegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake = FakeRegistry::Start().release(); }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  void SetUp() override { ASSERT_NE(fake, nullptr); }

  // host/<repo>[:tag] on the fake.
  static std::string Ref(const std::string& repo) { return fake->host() + "/" + repo; }

  // Stores an artifact manifest with one small layer, padded with pad
  // blanks before its closing brace (valid JSON that parsers skip fastest),
  // under repository (tagged when tag is not empty); its descriptor.
  static oci::Descriptor PutPadded(const std::string& repository, const std::string& tag,
                                   const std::string& seed, std::size_t pad) {
    fake->PutBlob(repository, oci::kEmptyJSON);
    fake->PutBlob(repository, seed);
    base::Result<oci::Packed> packed = oci::PackManifest({
        .artifact_type = "application/vnd.test.padded",
        .layers = {oci::DescriptorFor("application/vnd.test.layer", seed)},
    });
    EXPECT_TRUE(packed) << packed.error().message();
    if (!packed) return {};
    std::string bytes = packed->bytes;
    bytes.insert(bytes.size() - 1, pad, ' ');
    fake->PutManifest(repository, tag, oci::kMediaTypeImageManifest, bytes);
    return oci::DescriptorFor(oci::kMediaTypeImageManifest, bytes);
  }

  // Copies an index of n distinct manifests of 512 KiB each (a repository
  // per n) and returns the peak resident size of the copy.
  int64_t PeakOfCopy(int n) {
    const std::string repository = fmt::format("big{}/app", n);
    oci::Index index;
    index.media_type = std::string(oci::kMediaTypeImageIndex);
    for (int i = 0; i < n; ++i) {
      index.manifests.push_back(PutPadded(repository, "", fmt::format("layer {}", i), 512 << 10));
    }
    base::Result<std::string> bytes = oci::Encode(index);
    EXPECT_TRUE(bytes) << bytes.error().message();
    fake->PutManifest(repository, "1.0", oci::kMediaTypeImageIndex, bytes.value_or(""));
    const std::string copy = fmt::format("big{}/copy", n);
    RunResult cp = qob({"cp", Ref(repository + ":1.0"), Ref(copy)}, {.measure_memory = true});
    EXPECT_EQ(cp.code, 0) << cp.err;
    EXPECT_EQ(fake->Manifest(copy, "1.0"), bytes.value_or(""));
    EXPECT_GT(cp.peak_rss_kib, 0);
    return cp.peak_rss_kib;
  }

  Qob qob;
  static FakeRegistry* fake;
};

FakeRegistry* HostileRegistryTest::fake = nullptr;

// A graph of 32 manifests is copied holding only the manifests on the path
// being copied: at the peak of a graph of one, not 16 MiB above it.
TEST_F(HostileRegistryTest, CopyHoldsOnlyTheManifestsItIsCopying) {
  const int64_t one = PeakOfCopy(1);
  EXPECT_LT(PeakOfCopy(32), one + kMarginKiB);
}

// A catalog whose every page of 1,000 long names (as many as qob asks for)
// links another page: search keeps only the names that match, a page at a
// time, not the whole catalog (30 pages are 24 MiB of names).
TEST_F(HostileRegistryTest, SearchKeepsOnlyTheMatchesOfEachPage) {
  std::unique_ptr<FakeRegistry> catalog = FakeRegistry::Start();
  ASSERT_TRUE(catalog);
  const std::string filler(780, 'n');
  for (int i = 0; i < 999; ++i) catalog->PutBlob(fmt::format("{}{:05}", filler, i), "x");
  catalog->PutBlob("team/wanted", "x");
  auto search = [&](int pages) {
    catalog->ClearRequests();
    if (pages > 1) {
      catalog->Inject(
          {.fault = FakeRegistry::Fault::kNextPage, .path = "/_catalog", .count = pages - 1});
    }
    RunResult found =
        qob({"search", "--json", "--query", "WANTED", catalog->host()}, {.measure_memory = true});
    EXPECT_EQ(found.code, 0) << found.err;
    EXPECT_EQ(found.out, "[\n  {\n    \"Repository\": \"" + catalog->host() +
                             "/team/wanted\",\n    \"Tags\": null\n  }\n]\n");
    EXPECT_EQ(catalog->Count("GET", "/_catalog"), pages);
    EXPECT_GT(found.peak_rss_kib, 0);
    return found.peak_rss_kib;
  };
  const int64_t one = search(1);
  EXPECT_LT(search(30), one + kMarginKiB);
}

// A registry that echoes the Authorization header in its refusal gets
// neither the password nor its Base64 forms printed.
TEST_F(HostileRegistryTest, EchoedCredentialsAreNotPrinted) {
  fake->PutManifest("echo/app", "1.0", oci::kMediaTypeImageManifest, "{}");
  fake->Inject({.fault = FakeRegistry::Fault::kEchoAuthorization, .path = "/echo/", .count = 2});
  const std::string password = "hunter2-very-secret";
  RunResult r = qob({"available", Ref("echo/app")},
                    {.env = {{"ZORVIK_USERNAME", "alice"}, {"ZORVIK_PASSWORD", password}}});
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_THAT(r.err, HasSubstr("not authorized: Basic *** (alice:***)"));
  for (const std::string& secret :
       {password, oci::base64::Encode(password), oci::base64::Encode("alice:" + password)}) {
    EXPECT_THAT(r.err + r.out, Not(HasSubstr(secret)));
  }
  EXPECT_EQ(fake->FaultsLeft(), 0);
}

// A package whose one-line fields hold line feeds, escapes, NUL, other
// controls or surrounding blanks, served as a hostile registry serves it:
// install and pull refuse each one alike, naming the field with its value
// escaped, and leave nothing in the store or at the output. (Invalid UTF-8
// cannot travel in the manifest's JSON: the reader refuses it.)
TEST_F(HostileRegistryTest, OneLineFieldsWithControlsAreRefusedByInstallAndPull) {
  qob.tmp.Put("data/trust-policy.json", "{}\n");  // the fields are the subject, not signatures
  const std::string control = ": holds a control character";
  struct Case {
    const char* name;
    std::function<void(manifest::Manifest&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"version with a line feed", [](manifest::Manifest& m) { m.Version = "1.0\nfake: line"; },
       R"(invalid version "1.0\nfake: line")" + control},
      {"version with NUL", [](manifest::Manifest& m) { m.Version = std::string("1.0\0x", 5); },
       R"(invalid version "1.0\x00x")" + control},
      {"version with a C1 control", [](manifest::Manifest& m) { m.Version = "1.0\xc2\x9b"; },
       R"(invalid version "1.0\u009b")" + control},
      {"version with DEL", [](manifest::Manifest& m) { m.Version = "1.0\x7f"; },
       R"(invalid version "1.0\x7f")" + control},
      {"version with blanks around", [](manifest::Manifest& m) { m.Version = " 1.0 "; },
       R"(invalid version " 1.0 ": has white space at an end)"},
      {"entry point with ESC and a line feed",
       [](manifest::Manifest& m) {
         m.Entrypoints = {{"a\x1b[2Jb\nc", "bin/tool"}};
       },
       R"(entrypoint: invalid command name "a\x1b[2Jb\nc")" + control},
      {"entry point like an option",
       [](manifest::Manifest& m) {
         m.Entrypoints = {{"-rf", "bin/tool"}};
       },
       R"(entrypoint: invalid command name "-rf": begins with "-")"},
      {"payload path with NUL",
       [](manifest::Manifest& m) { m.Files.push_back({.Path = std::string("share/a\0evil", 12)}); },
       R"(invalid package path "share/a\x00evil")" + control},
      {"payload path with a line feed",
       [](manifest::Manifest& m) { m.Files.push_back({.Path = "share/a\nb"}); },
       R"(invalid package path "share/a\nb")" + control},
      {"shared directory with ESC", [](manifest::Manifest& m) { m.SharedDirs = {"fonts\x1b"}; },
       R"(invalid shared directory name "fonts\x1b")" + control},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manifest::Manifest m;
    m.SchemaVersion = manifest::SchemaVersion;
    m.Name = "hostile/app";
    m.Version = "1.0";
    m.Type = "generic";
    m.Files = {{.Path = "bin/tool"}};
    m.Entrypoints = {{"tool", "bin/tool"}};
    c.change(m);
    std::vector<ociclient::testing::Layer> layers = {{}};
    for (manifest::File& f : m.Files) {
      const std::string content = "content of " + f.Path;
      f.Digest = base::SHA256Digest(content);
      f.Size = static_cast<int64_t>(content.size());
      f.Mode = 0755;
      // The layer is named by the path cut before its first control
      // character: what a reader that stops there would take for the file.
      const auto cut = std::ranges::find_if(f.Path, [](char ch) { return ch >= 0 && ch < 0x20; });
      layers.push_back(
          {.title = "payload/" + std::string(f.Path.begin(), cut), .content = content});
    }
    base::Result<std::string> bytes = manifest::Marshal(m);
    ASSERT_TRUE(bytes) << bytes.error().message();
    layers[0] = {.title = std::string(manifest::kManifestFile), .content = *bytes};
    const std::string repo = fmt::format("fields/case{}", n++);
    ociclient::testing::PutArtifact(*fake, repo, "1.0", layers);

    RunResult install = qob({"install", Ref(repo + ":1.0")});
    EXPECT_NE(install.code, 0);
    EXPECT_THAT(install.err, HasSubstr(c.want));
    RunResult pull = qob({"pull", "--output", "out", Ref(repo + ":1.0")});
    EXPECT_NE(pull.code, 0);
    EXPECT_THAT(pull.err, HasSubstr(c.want));
    EXPECT_FALSE(support::Exists(qob.WorkDir() + "/out"));
    (void)base::fs::RemoveAll(qob.WorkDir() + "/out");
    EXPECT_THAT(support::Names(qob.DataHome() + "/store"), ::testing::IsEmpty());
  }
  EXPECT_EQ(qob({"list"}).out, "no packages installed\n");
}

// A CA file that is a FIFO or a device fails every registry command at
// once, naming the file, instead of blocking or filling memory.
TEST_F(HostileRegistryTest, ACaCertThatIsNoRegularFileIsRefused) {
  const std::string fifo = qob.tmp.Path("ca.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    RunResult r = qob({"available", Ref("any/app")}, {.env = {{"ZORVIK_CA_CERT", path}}});
    EXPECT_NE(r.code, 0);
    EXPECT_THAT(r.err, HasSubstr("read CA bundle: " + path + ": not a regular file"));
  }
}

}  // namespace
}  // namespace qob::tests::e2e
