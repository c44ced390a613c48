// qob-installer started from a download that went wrong: cut short, with a
// payload.zip lying beside it, with a hostile archive under a memory limit,
// and without a display. The window runs show their error in a small
// window on a virtual display.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "internal/installerkit/installerkit.hpp"
#include "internal/installerkit/zip_writer.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kCut =
    "qob-installer: installer: damaged or incomplete download: the file ends before its payload "
    "does\n";

class InstallerDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base::Result<std::unique_ptr<support::Xvfb>> x = support::Xvfb::Start(800, 600);
    ASSERT_TRUE(x) << x.error().message();
    xvfb = x->release();
  }
  static void TearDownTestSuite() { delete xvfb; }

  // A payload for the Acme Tool, with qob as its program.
  static std::string PayloadZip(const std::string& qob) {
    installerkit::Payload p{.Recipe = {.Product = "Acme Tool",
                                       .ID = "dev.acme.tool",
                                       .Package = "zorvik/acme/tool",
                                       .Channel = "latest",
                                       .Key = "0123456789ABCDEF",
                                       .Start = "tool"},
                            .Qob = qob,
                            .QobName = "qob"};
    base::Result<std::string> zip = p.Zip();
    EXPECT_TRUE(zip) << zip.error().message();
    return zip.value_or("");
  }

  // Writes the installer program with content appended as name, mode 0755.
  std::string Installer(const std::string& name, std::string_view appended) const {
    const std::string program = base::fs::ReadFile(QOB_INSTALLER).value_or("");
    EXPECT_FALSE(program.empty());
    return tmp.Put(name, program + std::string(appended), 0755);
  }

  // Runs the installer at path with the environment given (HOME is the
  // test's own).
  RunResult Run(const std::string& path, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {},
                std::vector<std::string> wrapper = {}) const {
    wrapper.push_back(path);
    base::exec::Command cmd{.path = wrapper.front(), .args = {wrapper.begin() + 1, wrapper.end()}};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = base::exec::FromParent({"PATH", "UBSAN_OPTIONS", "LANG"});
    cmd.env.push_back("HOME=" + tmp.Path("home"));
    std::map<std::string, std::string> all = {
        {"ASAN_OPTIONS", base::exec::Getenv("ASAN_OPTIONS").value_or("")}};
    for (const auto& [k, v] : env) all[k] = v;
    for (const auto& [k, v] : all) cmd.env.push_back(k + "=" + v);
    RunResult r;
    cmd.stdout_to = base::exec::Output::Capture(&r.out);
    cmd.stderr_to = base::exec::Output::Capture(&r.err);
    base::Error err = base::exec::Run(base::Background(), cmd);
    const auto* status = base::As<base::exec::ExitError>(err);
    r.code = err ? (status ? status->code : -1) : 0;
    return r;
  }

  static inline support::Xvfb* xvfb = nullptr;
  support::TempDir tmp;
};

// A download cut short anywhere after the program is damaged for every
// kind of run, and the payload.zip beside it is not taken instead.
TEST_F(InstallerDownloadTest, ACutDownloadSaysSo) {
  const std::string zip = PayloadZip("#!/bin/sh\nexit 0\n");
  tmp.Put("payload.zip", zip);
  const std::string whole = installerkit::Appended("", zip);
  for (size_t keep : {whole.size() - 1, whole.size() - 16, zip.size() / 2, size_t{1}}) {
    const std::string exe = Installer("Acme-Tool-Setup.exe", whole.substr(0, keep));
    // Every kind of run for one of the cuts.
    std::vector<std::vector<std::string>> runs = {{"--check"}};
    if (keep == 1) runs.insert(runs.end(), {{"--headless"}, {}});
    for (const std::vector<std::string>& args : runs) {
      RunResult r = Run(exe, args, {{"DISPLAY", ""}});
      EXPECT_EQ(r.code, 1) << keep << " " << r.err;
      EXPECT_EQ(r.err, kCut) << keep;
    }
  }
}

// Opened without flags, the damaged installer shows its error in a window
// (written to a PNG here) and still writes it to standard error.
TEST_F(InstallerDownloadTest, TheErrorWindow) {
  const std::string zip = PayloadZip("#!/bin/sh\nexit 0\n");
  const std::string exe = Installer("cut.exe", zip.substr(0, zip.size() / 2));
  const std::string png = tmp.Path("error.png");
  RunResult r = Run(exe, {"--screenshot", png}, {{"DISPLAY", xvfb->display()}});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr(std::string(kCut)));
  base::Result<std::string> image = base::fs::ReadFile(png);
  ASSERT_TRUE(image) << r.err;
  EXPECT_TRUE(image->starts_with("\x89PNG")) << "a PNG image";
  if (const char* keep = std::getenv("QOB_KEEP_SCREENSHOTS")) {
    ASSERT_FALSE(base::fs::WriteFile(std::string(keep) + "/installer-error.png", *image, 0644));
  }
}

// Without a display the window runs say that --headless needs none.
TEST_F(InstallerDownloadTest, NoDisplay) {
  const std::string exe = Installer("good.exe", installerkit::Appended("", PayloadZip("#!qob")));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--update"}, {}, {"--uninstall"}}) {
    RunResult r = Run(exe, args, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err,
              "qob-installer: no display to open the window on (--headless runs without a "
              "window)\n");
  }
}

// An archive that declares a 4 GiB directory, or entries of 500 MiB in a
// few bytes, ends with a clean error under a 2 GiB memory limit.
TEST_F(InstallerDownloadTest, AHostileArchiveUnderAMemoryLimit) {
  const std::string zip = PayloadZip("#!qob");
  const size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  auto with32 = [](std::string z, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) z[at + i] = static_cast<char>(v >> (8 * i));
    return z;
  };
  std::string declared = zip;
  for (size_t at = zip.find(std::string("PK\x01\x02", 4)); at != std::string::npos;
       at = zip.find(std::string("PK\x01\x02", 4), at + 1)) {
    declared = with32(declared, at + 24, 500u << 20);
  }
  struct Case {
    std::string name, zip, want;
  };
  const Case cases[] = {
      {"directory of 4 GiB", with32(zip, end + 12, 0xffffffff),
       "qob-installer: installer: damaged or incomplete download: zip: not a valid zip file\n"},
      {"entries of 500 MiB", declared,
       "qob-installer: installer: damaged or incomplete download: zip: entry declares more than "
       "its data holds\n"},
  };
  for (const Case& c : cases) {
    const std::string exe = Installer(c.name + ".exe", installerkit::Appended("", c.zip));
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer reserves terabytes of address space: it bounds each
    // allocation instead, and aborts on a larger one.
    RunResult r = Run(exe, {"--check"},
                      {{"ASAN_OPTIONS", base::exec::Getenv("ASAN_OPTIONS").value_or("") +
                                            ":max_allocation_size_mb=2048"}});
#else
    RunResult r = Run(exe, {"--check"}, {}, {"/usr/bin/prlimit", "--as=2147483648", "--"});
#endif
    EXPECT_EQ(r.code, 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, c.want) << c.name;
  }
}

// A recipe.json that inflates to 400 MiB (within the archive's ratio rule)
// in an installer of a few hundred KiB: the check ends at once, with a
// short message, in little memory, and so does every other start.
TEST_F(InstallerDownloadTest, ARecipeBombIsRefusedUnread) {
  std::string zip;
  installerkit::StringZipSink sink(&zip);
  installerkit::ZipWriter zw(sink);
  ASSERT_FALSE(zw.Begin({.name = "recipe.json"}));
  ASSERT_FALSE(zw.Write("{\"product\":\""));
  const std::string mib(1 << 20, 'A');
  for (int i = 0; i < 400; ++i) ASSERT_FALSE(zw.Write(mib));
  ASSERT_FALSE(zw.Write("\"}"));
  ASSERT_FALSE(zw.End());
  ASSERT_FALSE(zw.Add({.name = "qob"}, "#!qob"));
  ASSERT_FALSE(zw.Finish());
  const std::string exe = Installer("bomb.exe", installerkit::Appended("", zip));
  const std::string want =
      "qob-installer: installer: recipe.json is 419430414 bytes, more than the 65536 bytes "
      "allowed\n";
  // The sanitizer keeps freed memory in a quarantine: kept small, the peak
  // shows what the program holds.
  const std::map<std::string, std::string> env = {
      {"DISPLAY", ""},
      {"ASAN_OPTIONS", base::exec::Getenv("ASAN_OPTIONS").value_or("") + ":quarantine_size_mb=4"}};
  const std::string rss = tmp.Path("peak-rss");
  auto peak_mib = [&] { return std::stoll(base::fs::ReadFile(rss).value_or("0")) / 1024; };
  const std::string good = Installer("good.exe", installerkit::Appended("", PayloadZip("#!qob")));
  auto ms = [](auto d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--check"}, {"--headless"}, {"--check", "--json"}}) {
    // What a start takes for a payload of its normal size, just before.
    const auto baseline_start = std::chrono::steady_clock::now();
    RunResult baseline = Run(good, {"--check"}, env, {QOB_PEAK_RSS, rss});
    const auto baseline_took = std::chrono::steady_clock::now() - baseline_start;
    EXPECT_EQ(baseline.code, 1) << baseline.err;  // not installed
    const int64_t baseline_mib = peak_mib();
    RecordProperty("baseline_peak_mib", std::to_string(baseline_mib));
    RecordProperty("baseline_ms", ms(baseline_took));
    const auto start = std::chrono::steady_clock::now();
    RunResult r = Run(exe, args, env, {QOB_PEAK_RSS, rss});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.err, want) << args[0];
    EXPECT_LT(r.err.size(), 64u * 1024) << args[0];
    // The sanitizer build loads the window libraries and maps its shadow
    // memory at start: its time and peak are bounded over those of a
    // normal start.
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(took - baseline_took, std::chrono::seconds(2)) << args[0];
    EXPECT_LT(peak_mib(), baseline_mib + 64) << args[0];
#else
    EXPECT_LT(took, std::chrono::seconds(2)) << args[0];
    EXPECT_LT(peak_mib(), 64) << args[0] << " (a normal start: " << baseline_mib << " MiB)";
#endif
    RecordProperty("bomb_peak_mib", std::to_string(peak_mib()));
    RecordProperty("bomb_ms", ms(took));
  }
}

}  // namespace
}  // namespace qob::tests::e2e
