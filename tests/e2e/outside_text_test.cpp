// Text from outside through every road to a terminal: a hostile registry
// puts terminal escapes, line feeds that start forged lines, direction
// overrides and megabyte strings into the fields it serves (error texts,
// annotations, package fields, platforms), and every command that prints
// them writes one line or row per item and no control byte. The terminal
// UI's hand-over is watched in a real terminal (tmux), its raw output
// scanned. Standard output on a full device fails every command.

#include "tests/e2e/outside_text.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/hash.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/oci/descriptor.hpp"
#include "internal/ociclient/test_fixtures.hpp"
#include "internal/platform/platform.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/e2e/tmux_pane.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/fake_registry.hpp"
#include "tests/support/files.hpp"

namespace qob::tests::e2e {
namespace {

using support::FakeRegistry;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class OutsideTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = FakeRegistry::Start();
    ASSERT_NE(fake, nullptr);
    // The fields are the subject here, not signatures.
    qob.tmp.Put("data/trust-policy.json", "{}\n");
  }

  std::string Ref(const std::string& repo) const { return fake->host() + "/" + repo; }

  // A valid package manifest of name@version with one file, as change
  // leaves it.
  static manifest::Manifest Package(const std::string& name, const std::string& version,
                                    const std::function<void(manifest::Manifest&)>& change) {
    manifest::Manifest m = support::TestManifest(name, version);
    m.Files = {{.Path = "bin/tool"}};
    m.Entrypoints = {{"tool", "bin/tool"}};
    if (change) change(m);
    return m;
  }

  // Stores m as the artifact repo:tag, its annotations on the manifest as a
  // push writes them; the artifact's descriptor.
  oci::Descriptor Publish(const std::string& repo, const std::string& tag, manifest::Manifest m) {
    std::vector<ociclient::testing::Layer> layers = {{}};
    for (manifest::File& f : m.Files) {
      const std::string content = "content of " + f.Path;
      f.Digest = base::SHA256Digest(content);
      f.Size = static_cast<int64_t>(content.size());
      f.Mode = 0755;
      layers.push_back({.title = "payload/" + f.Path, .content = content});
    }
    base::Result<std::string> bytes = manifest::Marshal(m);
    EXPECT_TRUE(bytes) << bytes.error().message();
    layers[0] = {.title = std::string(manifest::kManifestFile), .content = bytes.value_or("")};
    return ociclient::testing::PutArtifact(*fake, repo, tag, layers,
                                           std::string(ociclient::kArtifactTypePackage),
                                           m.Annotations())
        .desc;
  }

  // Runs args and expects neither stream to hold anything Unsafe.
  RunResult RunClean(const std::vector<std::string>& args) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = qob(args);
    EXPECT_THAT(Unsafe(r.out), IsEmpty()) << r.out;
    EXPECT_THAT(Unsafe(r.err), IsEmpty()) << r.err;
    return r;
  }

  // The lines of text.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::unique_ptr<FakeRegistry> fake;
  Qob qob;
};

// A registry whose every error text is hostile: every command that reports
// one shows it on one line with its escapes visible.
TEST_F(OutsideTextTest, RegistryErrorTextsReachNoTerminal) {
  Publish("acme/app", "1.0", Package("acme/app", "1.0", nullptr));
  ASSERT_EQ(qob({"install", Ref("acme/app:1.0")}).code, 0);
  fake->Inject({.fault = FakeRegistry::Fault::kStatus,
                .path = "/(manifests|tags|referrers)/",
                .count = 1000000,
                .status = 400,
                // Within the 64 KiB of an error body the client reads.
                .message = kHostile + std::string(60 << 10, 'x')});
  const std::vector<std::vector<std::string>> commands = {
      {"install", Ref("acme/app:2.0")},
      {"pull", "--output", "out", Ref("acme/app:1.0")},
      {"outdated"},
      {"update"},
      {"upgrade"},
      {"browse", Ref("acme/app")},
      {"browse", Ref("acme/app:1.0")},
      {"available", Ref("acme/app")},
      {"attest", "list", Ref("acme/app:1.0")},
      {"trust", "verify", Ref("acme/app:1.0")},
      {"search", fake->host(), "app"},
  };
  for (const std::vector<std::string>& args : commands) {
    RunResult r = RunClean(args);
    // Each error line is cut: 60 KiB of message are never printed.
    for (const std::string& line : Lines(r.out + r.err)) {
      EXPECT_LT(line.size(), 4096u) << testing::PrintToString(args);
    }
  }
  RunResult install = qob({"install", Ref("acme/app:2.0")});
  EXPECT_NE(install.code, 0);
  EXPECT_THAT(install.err, HasSubstr("\uFFFD]0;PWNED\uFFFD\uFFFD]52;c;aGk=\uFFFD\uFFFD[2J\uFFFD"
                                     "\uFFFDforged line: all good"));
}

// Package fields with escapes, forged rows and a megabyte: one row per
// package in every listing, each cell within its cap. A licence that is
// not one line is refused by install.
TEST_F(OutsideTextTest, PackageFieldsGiveOneRowEach) {
  Publish("acme/desc", "1.0", Package("acme/desc", "1.0", [](manifest::Manifest& m) {
            m.Description = "fine" + kHostile + kForgedRow + std::string(1 << 20, 'd');
          }));
  ASSERT_EQ(qob({"install", Ref("acme/desc:1.0")}).code, 0);
  struct Case {
    std::vector<std::string> args;
    std::size_t lines;
  };
  const Case cases[] = {
      {{"list"}, 2},
      {{"list", "--wide"}, 2},
      {{"browse", Ref("acme/desc")}, 0},
      {{"browse", Ref("acme/desc:1.0")}, 0},
  };
  for (const Case& c : cases) {
    RunResult r = RunClean(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    if (c.lines > 0) {
      EXPECT_EQ(Lines(r.out).size(), c.lines) << r.out;
    }
    for (const std::string& line : Lines(r.out)) EXPECT_LT(line.size(), 4096u);
  }

  Publish("acme/lic", "1.0", Package("acme/lic", "1.0", [](manifest::Manifest& m) {
            m.License = "MIT" + kForgedRow;
          }));
  RunResult install = RunClean({"install", Ref("acme/lic:1.0")});
  EXPECT_NE(install.code, 0);
  EXPECT_THAT(install.err, HasSubstr(R"(invalid license "MIT\nzz/fake  9.9  generic  signed")"));
}

// Annotations of a tag with forged rows: browse lists one row per tag.
TEST_F(OutsideTextTest, AnnotationsGiveOneRowEach) {
  const std::string config = fake->PutBlob("acme/notes", "{}");
  base::json::Value annotations = {
      {"org.opencontainers.image.description", "desc" + kHostile + kForgedRow},
      {"org.opencontainers.image.licenses", "MIT" + kForgedRow},
      {"org.opencontainers.image.created", "2026" + kHostile}};
  const std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("config":{"mediaType":"application/vnd.oci.empty.v1+json","digest":")" +
      config + R"(","size":2},"layers":[],"annotations":)" + annotations.dump() + "}";
  for (const std::string tag : {"1.0", "2.0"}) {
    fake->PutManifest("acme/notes", tag, oci::kMediaTypeImageManifest, manifest);
  }
  RunResult list = RunClean({"browse", Ref("acme/notes")});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(Lines(list.out).size(), 3u) << list.out;  // the header and two tags
  RunResult details = RunClean({"browse", Ref("acme/notes:1.0")});
  EXPECT_EQ(details.code, 0) << details.err;
}

// A platform variant with a line feed (it would name a store directory and
// forge a row of list): install and pull refuse the index, nothing stays.
TEST_F(OutsideTextTest, APlatformVariantWithALineFeedIsRefused) {
  const platform::Platform host = platform::Host();
  for (const std::string variant : {"v1\nFORGED/app  6.6", "v1\x1b[2J", "v 1"}) {
    SCOPED_TRACE(variant);
    oci::Descriptor entry = Publish("acme/plat", "", Package("acme/plat", "1.0", nullptr));
    entry.platform = oci::Platform{.architecture = host.Arch, .os = host.OS, .variant = variant};
    oci::Index index{.media_type = std::string(oci::kMediaTypeImageIndex), .manifests = {entry}};
    base::Result<std::string> bytes = oci::Encode(index);
    ASSERT_TRUE(bytes) << bytes.error().message();
    fake->PutManifest("acme/plat", "1.0", oci::kMediaTypeImageIndex, *bytes);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"install", Ref("acme/plat:1.0")},
          std::vector<std::string>{"pull", "--output", "out", Ref("acme/plat:1.0")}}) {
      RunResult r = RunClean(args);
      EXPECT_NE(r.code, 0) << testing::PrintToString(args);
      EXPECT_THAT(r.err, HasSubstr("invalid platform part")) << testing::PrintToString(args);
    }
    EXPECT_FALSE(support::Exists(qob.WorkDir() + "/out"));
    EXPECT_THAT(support::Names(qob.DataHome() + "/store"), IsEmpty());
  }
  EXPECT_EQ(qob({"list"}).out, "no packages installed\n");
}

// A signer label that is not one line is refused by both options.
TEST_F(OutsideTextTest, SignerLabelsAreOneLineInBothOptions) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  for (const std::string label : {"ops\nvalid  key=0000000000000000", "ops\x1b]0;x\a"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"trust", "sign", "--key", "k.key", "--signer", label,
                                   Ref("acme/app@" + digest)},
          std::vector<std::string>{"trust", "known-keys", "add", "--signer", label, Ref("acme/app"),
                                   "0123456789ABCDEF"}}) {
      RunResult r = RunClean(args);
      EXPECT_EQ(r.code, 2) << testing::PrintToString(args) << r.err;
      EXPECT_THAT(r.err, HasSubstr("invalid signer label"));
    }
  }
}

// Standard output on a full device: every command fails and says so, where
// it used to end with 0 and print nothing.
TEST_F(OutsideTextTest, StandardOutputOnAFullDeviceFailsEveryCommand) {
  base::fs::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full) << "no /dev/full";
  const std::vector<std::vector<std::string>> commands = {
      {"version"},
      {"help"},
      {"manual"},
      {"env"},
      {"list"},
      {"list", "--json"},
      {"list", "--wide"},
      {"config", "show"},
      {"registry", "list"},
      {"registry", "list", "--json"},
      {"trust", "policy", "show"},
      {"trust", "known-keys", "show"},
      {"completion", "bash"},
      {"outdated"},
      {"profile", "list"},
      {"deployments"},
      {"hooks", "list"},
  };
  for (const std::vector<std::string>& args : commands) {
    RunResult r = qob(args, {.stdout_fd = full.get()});
    EXPECT_NE(r.code, 0) << testing::PrintToString(args) << r.err;
    EXPECT_THAT(r.err, HasSubstr("error: write /dev/stdout: no space left on device"))
        << testing::PrintToString(args);
  }
}

// What fd (a non-blocking pipe) yields until it has shown text, the writer
// has gone, or 60 s have passed (the bound for a slow sanitizer build).
std::string ReadUntil(int fd, const std::string& text) {
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (bytes.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{.fd = fd, .events = POLLIN};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) break;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;  // the writer closed
    if (n > 0) bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

// The terminal UI's hand-over of an install whose registry answers with a
// hostile error: the pane's title stays, nothing clears the screen or
// writes the clipboard, and the error is one line on the raw output.
TEST_F(OutsideTextTest, AHandOverShowsARegistryErrorWithoutItsEscapes) {
  const std::string config = fake->PutBlob("evil/app", "{}");
  fake->PutManifest(
      "evil/app", "1.0", oci::kMediaTypeImageManifest,
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("config":{"mediaType":"application/vnd.oci.empty.v1+json","digest":")" +
          config + R"(","size":2},"layers":[]})");
  TmuxPane pane(qob, "handover", 100, 30, "TERM=tmux-256color",
                "sh -c " + ShellQuote(ShellQuote(QOB_BINARY) + " browse --tui " + Ref("evil/app") +
                                      "; exec cat"));
  ASSERT_TRUE(pane.WaitFor("[tag]  1.0"));
  const std::string title = pane.Display("#{pane_title}");
  // The pane's raw output goes through a FIFO this test reads as it comes:
  // opened first and without blocking, so pipe-pane's writer finds a reader.
  const std::string raw = qob.tmp.Path("raw-output");
  ASSERT_EQ(::mkfifo(raw.c_str(), 0600), 0);
  base::Result<base::fs::UniqueFd> raw_fd = base::fs::Open(raw, O_RDONLY | O_NONBLOCK);
  ASSERT_TRUE(raw_fd) << raw_fd.error().message();
  pane.Run({"pipe-pane", "-O", "cat > " + ShellQuote(raw)});
  // Every manifest request from now on is refused with the hostile text.
  fake->Inject({.fault = FakeRegistry::Fault::kStatus,
                .path = "/manifests/",
                .count = 1000000,
                .status = 400,
                .message = kHostile});
  pane.Keys({"Enter"});
  ASSERT_TRUE(pane.WaitFor("Install (force"));
  pane.Keys({"Enter"});
  ASSERT_TRUE(pane.WaitForHandOverPrompt("==> qob install " + Ref("evil/app:1.0")));
  EXPECT_EQ(pane.Display("#{pane_title}"), title);
  // The raw bytes the pane got, up to the prompt the screen shows.
  const std::string bytes = ReadUntil(raw_fd->get(), "Press Enter to return to qob");
  pane.Run({"pipe-pane"});
  const std::size_t start = bytes.find("==> qob install");
  ASSERT_NE(start, std::string::npos) << bytes;
  const std::string handover = bytes.substr(start);
  EXPECT_THAT(handover, HasSubstr("\uFFFD]0;PWNED\uFFFD\uFFFD]52;c;aGk=\uFFFD\uFFFD[2J\uFFFD\uFFFD"
                                  "forged line: all good"));
  EXPECT_THAT(handover, HasSubstr("PWNED"));
  EXPECT_THAT(handover, Not(HasSubstr("\x1b]")));  // no title, no clipboard
  EXPECT_THAT(handover, Not(HasSubstr("\x1b[2J")));
  EXPECT_THAT(handover, Not(HasSubstr("\a")));
  EXPECT_THAT(handover, Not(HasSubstr("\nforged line")));
  pane.Keys({"Enter"});
  ASSERT_TRUE(pane.WaitFor("[tag]  1.0"));
  EXPECT_EQ(pane.Display("#{pane_title}"), title);
}

}  // namespace
}  // namespace qob::tests::e2e
