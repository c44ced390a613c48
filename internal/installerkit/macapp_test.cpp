/*
 * Exercises the property list text, the bundle directory and the ad-hoc signing step against real
 * temporary directories and a recording runner. The plist tests pin the exact output first, so the
 * bundle tests can call InfoPlist again for the expected file content instead of repeating it. The
 * bundle tests then look at modes, replacement, refused product names and returned errors. The
 * signing tests swap the process launch for FakeRunner, except the last one, which starts a real
 * child process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "internal/installerkit/installerkit.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_umask.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::installerkit {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets the file-creation mask for one test and puts the old one back.
using tests::support::ScopedUmask;

using tests::support::ModeOf;

// Uses lstat, so a dangling symbolic link still counts as present. A failure of any kind, not just
// a missing file, reads as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Both fields hold XML markup characters, so one recipe covers escaping in the plist and the
// unescaped name on disk: the text says "A &amp; B" while the directory is called "A & B
// Installer.app".
Recipe AB() { return Recipe{.Product = "A & B", .ID = "com.example.<ab>"}; }

TEST(InfoPlistTest, ExactTextWithEscapedProductAndID) {
  EXPECT_EQ(InfoPlist(AB(), false),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>CFBundleName</key><string>A &amp; B Installer</string>\n"
            "\t<key>CFBundleDisplayName</key><string>A &amp; B Installer</string>\n"
            "\t<key>CFBundleIdentifier</key><string>com.example.&lt;ab&gt;.installer</string>\n"
            "\t<key>CFBundleExecutable</key><string>qob-installer</string>\n"
            "\t<key>CFBundlePackageType</key><string>APPL</string>\n"
            "\t<key>CFBundleShortVersionString</key><string>1.0</string>\n"
            "\t<key>NSHighResolutionCapable</key><true/>\n"
            "\t<key>LSMinimumSystemVersion</key><string>12.0</string>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(InfoPlistTest, IconLineFollowsTheExecutableLine) {
  EXPECT_THAT(InfoPlist(AB(), true),
              HasSubstr("\t<key>CFBundleExecutable</key><string>qob-installer</string>\n"
                        "\t<key>CFBundleIconFile</key><string>AppIcon</string>\n"
                        "\t<key>CFBundlePackageType</key>"));
  // Markup characters are escaped; controls and bytes that are not UTF-8,
  // which no property list may hold, become U+FFFD.
  EXPECT_THAT(InfoPlist(Recipe{.Product = "Q\"u'", .ID = "x"}, false),
              HasSubstr("<string>Q&quot;u&apos; Installer</string>"));
  // Replacement goes byte by byte: 0x01 is a control character and 0xff can't occur in UTF-8, so
  // two bad bytes give two U+FFFD.
  EXPECT_THAT(InfoPlist(Recipe{.Product = "Q\x01\xff", .ID = "x\x1b"}, false),
              HasSubstr("<string>Q\uFFFD\uFFFD Installer</string>"));
  EXPECT_THAT(InfoPlist(Recipe{.Product = "Q", .ID = "x\x1b"}, false),
              HasSubstr("<string>x\uFFFD.installer</string>"));
}

TEST(MacAppTest, WritesTheBundleWithItsModesLessTheMask) {
  // With mask 022 the modes 0755 and 0644 come through unchanged; with 027 they become 0750 and
  // 0640. The second round is the one that shows the mask being applied to files and directories
  // alike.
  for (mode_t mask : {mode_t{022}, mode_t{027}}) {
    SCOPED_TRACE(mask);
    // Must be set before MacApp creates anything, because the kernel applies the mask at creation
    // time. Being declared before the temporary directory, it is also undone after that directory
    // is gone.
    ScopedUmask um(mask);
    tests::support::TempDir tmp;
    base::Result<std::string> app = MacApp(tmp.path(), AB(), "PROGRAM", "ZIP", "ICNS");
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_EQ(*app, tmp.Path("A & B Installer.app"));
    struct File {
      std::string rel;
      std::string content;
      mode_t mode;
    };
    const File files[] = {
        {"Contents/Info.plist", InfoPlist(AB(), true), 0644},
        {"Contents/PkgInfo", "APPL????", 0644},
        {"Contents/MacOS/qob-installer", "PROGRAM", 0755},
        {"Contents/Resources/payload.zip", "ZIP", 0644},
        {"Contents/Resources/AppIcon.icns", "ICNS", 0644},
    };
    for (const File& f : files) {
      SCOPED_TRACE(f.rel);
      EXPECT_EQ(tmp.Read("A & B Installer.app/" + f.rel), f.content);
      EXPECT_EQ(ModeOf(*app + "/" + f.rel), f.mode & ~mask);
    }
    // The empty string stands for the bundle directory itself, whose mode is checked like those of
    // its subdirectories.
    for (const char* d : {"", "/Contents", "/Contents/MacOS", "/Contents/Resources"}) {
      EXPECT_EQ(ModeOf(*app + d), 0755 & ~mask) << d;
    }
  }
}

TEST(MacAppTest, WithoutIconThereIsNoIconFileOrLine) {
  tests::support::TempDir tmp;
  // An empty icon argument means no icon: the file is left out and the plist must equal the
  // variant built with false.
  base::Result<std::string> app = MacApp(tmp.path(), AB(), "P", "Z", "");
  ASSERT_TRUE(app);
  EXPECT_FALSE(Exists(*app + "/Contents/Resources/AppIcon.icns"));
  EXPECT_EQ(tmp.Read("A & B Installer.app/Contents/Info.plist"), InfoPlist(AB(), false));
}

TEST(MacAppTest, ReplacesAnEarlierBundle) {
  tests::support::TempDir tmp;
  // Neither old file has a counterpart in the new bundle, which is built without an icon. Writing
  // over the old tree would therefore leave both behind; they vanish only if the earlier bundle is
  // removed first.
  tmp.Put("A & B Installer.app/Contents/Resources/AppIcon.icns", "old icon");
  tmp.Put("A & B Installer.app/stale/file", "old");
  // A sibling in the same output directory, to show that the removal stays within the bundle's own
  // name.
  tmp.Put("neighbour.app/keep", "keep");
  base::Result<std::string> app = MacApp(tmp.path(), AB(), "P", "Z", "");
  ASSERT_TRUE(app);
  EXPECT_FALSE(Exists(*app + "/stale"));
  EXPECT_FALSE(Exists(*app + "/Contents/Resources/AppIcon.icns"));
  EXPECT_EQ(tmp.Read("neighbour.app/keep"), "keep");
}

TEST(MacAppTest, RefusesProductNamesThatLeaveTheDirectoryAndRemovesNothing) {
  struct Case {
    std::string product;
    std::string message;
  };
  // Messages show the name quoted, so a backslash appears doubled and a NUL as \x00. The last
  // product passes its length, 7, explicitly; built from the bare literal the string would end
  // before the NUL and be the acceptable name "victim".
  const Case cases[] = {
      {"", "installerkit: product name must not be empty"},
      {"../victim", "installerkit: product name \"../victim\" must not contain path separators"},
      {"..\\victim",
       "installerkit: product name \"..\\\\victim\" must not contain path separators"},
      {"/", "installerkit: product name \"/\" must not contain path separators"},
      {".", "installerkit: product name \".\" is not a valid directory name"},
      {"..", "installerkit: product name \"..\" is not a valid directory name"},
      {std::string("victim\0", 7),
       "installerkit: product name \"victim\\x00\" must not contain NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    tests::support::TempDir tmp;
    // The output directory sits one level down so that "../victim" resolves to a place still
    // inside the temporary directory, where the file put there can be checked.
    const std::string out = tmp.Path("out");
    tmp.Put("out/keep", "keep");
    // What a careless join of these names would reach.
    tmp.Put("victim Installer.app/keep", "keep");
    // A path cut at the NUL by a C call would end in "out/victim", so this file is what the last
    // case could hit.
    tmp.Put("out/victim", "keep");
    base::Result<std::string> app =
        MacApp(out, Recipe{.Product = c.product, .ID = "x"}, "P", "Z", "");
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().message(), c.message);
    EXPECT_EQ(tmp.Read("out/keep"), "keep");
    EXPECT_EQ(tmp.Read("victim Installer.app/keep"), "keep");
    EXPECT_EQ(tmp.Read("out/victim"), "keep");
    base::Result<std::vector<base::fs::DirEntry>> left = base::fs::ReadDir(out);
    ASSERT_TRUE(left);
    // The two entries are "keep" and "victim", both put there above.
    EXPECT_EQ(left->size(), 2u) << "nothing was written either";
  }
}

TEST(MacAppTest, FileSystemFailuresAreReturned) {
  tests::support::TempDir tmp;
  // The output path names a regular file, so the bundle can't be created beneath it and the error
  // has to come back through the result.
  const std::string file = tmp.Put("not-a-dir", "x");
  base::Result<std::string> app = MacApp(file, AB(), "P", "Z", "");
  ASSERT_FALSE(app);
  EXPECT_THAT(app.error().message(), HasSubstr("not a directory"));
}

// Records what AdhocSign asks the runner to do and answers as told.
struct FakeRunner {
  // Entry i of paths and entry i of argvs describe the same call. A default err means success.
  std::vector<std::string> paths;
  std::vector<std::vector<std::string>> argvs;
  base::Error err;
  std::string output;

  SignRunner Runner() {
    // The lambda captures this, so the FakeRunner must outlive the SignRunner made from it.
    return SignRunner{.run = [this](const base::Context&, const std::string& path,
                                    const std::vector<std::string>& args, std::string* out) {
      paths.push_back(path);
      argvs.push_back(args);
      *out += output;
      // Output is appended before the error is returned, as a failing tool may have printed its
      // reason already.
      return err;
    }};
  }
};

TEST(AdhocSignTest, RunsCodesignWithTheAdhocArgumentVector) {
  FakeRunner fake;
  fake.output = "signed\n";
  // An Error converts to true when it holds a failure, so EXPECT_FALSE asserts success.
  EXPECT_FALSE(AdhocSign(base::Background(), "/tmp/out/A & B Installer.app", fake.Runner()));
  ASSERT_EQ(fake.argvs.size(), 1u);
  EXPECT_EQ(fake.paths[0], "/usr/bin/codesign");
  // "-" as the signing identity asks codesign for an ad-hoc signature. The bundle path stays a
  // single argument despite its spaces and ampersand.
  EXPECT_EQ(fake.argvs[0], (std::vector<std::string>{"--force", "--sign", "-", "--timestamp=none",
                                                     "/tmp/out/A & B Installer.app"}));
}

TEST(AdhocSignTest, FailureCarriesTheRunErrorAndTheTrimmedOutput) {
  FakeRunner fake;
  fake.err = base::Errorf("exit status 1");
  // Blank space on both ends must go, leaving a one-line message.
  fake.output = "\n  bundle format unrecognized\n\n";
  base::Error err = AdhocSign(base::Background(), "x.app", fake.Runner());
  EXPECT_EQ(err.message(), "codesign: exit status 1: bundle format unrecognized");
  // The runner's own error must still be found inside the wrapped one, not just its text.
  EXPECT_TRUE(base::Is(err, fake.err));
}

TEST(AdhocSignTest, DefaultRunnerStartsTheToolWithoutAShell) {
  // The default runner itself, pointed at a stand-in tool: arguments arrive
  // as given (no word splitting), both streams come back together.
  std::string out;
  // The tool path is relative, so the test depends on the working directory that holds testdata.
  // Spaces around "refused" survive here: RunTool returns raw output and trimming happens in
  // AdhocSign.
  base::Error err = SignRunner::RunTool(base::Background(), "testdata/fake-codesign",
                                        {"--sign", "-", "a b.app"}, &out);
  EXPECT_EQ(err.message(), "exit status 3");
  EXPECT_EQ(out, "args: --sign - a b.app\n  refused: not a Mac  \n");

  // The remaining check needs the tool to be missing, so it is skipped where codesign exists; the
  // expectations above have run by then.
  if (Exists(std::string(kCodesignPath))) GTEST_SKIP() << "this machine has codesign";
  err = AdhocSign(base::Background(), "x.app");
  EXPECT_THAT(err.message(),
              StartsWith("codesign: fork/exec /usr/bin/codesign: no such file or directory"));
}

}  // namespace
}  // namespace qob::installerkit
