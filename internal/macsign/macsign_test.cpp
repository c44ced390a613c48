/*
 * Exercises the signer, the Mach-O detection and the default runner without touching a real
 * keychain. Most tests put small files in a TempDir, hand New a runner made by FakeTools and call
 * SignFiles. The fake records each call and answers as the system tools would, keeping a file's
 * signature as a text marker at its end. Tests then compare the Result, the bytes on disk and the
 * recorded calls, whose order matters: keychain steps come first, then query, sign and verify for
 * a file. Only the last test starts a real child program.
 */
#include "internal/macsign/macsign.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/path.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::macsign {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tests::support::TempDir;

// The same 40 hex digits in both letter cases: settings are given in lower case, while New stores
// the upper-case form, which is what reaches the signing command line.
const std::string kIdentity = "0123456789abcdef0123456789abcdef01234567";
const std::string kIdentityUpper = "0123456789ABCDEF0123456789ABCDEF01234567";

// Builds the string byte by byte, so zero bytes are kept; a C string literal passed to std::string
// would end at the first zero.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

// A thin 64-bit Mach-O head followed by some body.
const std::string kMachO = Bytes({0xCF, 0xFA, 0xED, 0xFE, 0x07, 0x00, 0x00, 0x01}) + "body";

// One program run as the fake saw it.
struct Call {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> input;
};

// Plays codesign and security: a file counts as signed when it ends with a
// marker naming the identity and identifier that signed it.
struct FakeTools {
  // In call order. The signer's copy of the runner appends here through a pointer, so a test can
  // look at the list after SignFiles returns.
  std::vector<Call> calls;
  // Laid out as "security list-keychains" prints it: one indented, quoted path per line, which the
  // signer has to strip before it compares.
  std::string keychains =
      "    \"/Users/me/Library/Keychains/login.keychain-db\"\n"
      "    \"/Users/me/k/sign.keychain-db\"\n";
  std::set<std::string> failing_sign;  // base names whose signing fails
  // The unlock command still reports success; only the show-keychain-info that follows fails, so
  // the signer must notice the lock from that second call.
  bool locked_after_unlock = false;

  // A blank separates the two values, and the query reads them back as two words, so neither may
  // contain white space.
  static std::string Marker(const std::string& identity, const std::string& identifier) {
    return "\nSIGNED " + identity + " " + identifier + "\n";
  }

  // The returned function captures this, so the FakeTools object must outlive every Signer made
  // from it and must not be moved.
  Runner AsRunner() {
    return [this](const base::Context&, const std::string& program,
                  const std::vector<std::string>& args,
                  const std::optional<std::string>& input) -> RunResult {
      // Recorded before any answer is chosen, so calls that fail are listed too.
      calls.push_back({program, args, input});
      if (program == kSecurity) {
        if (args[0] == "list-keychains") return {keychains, {}};
        if (args[0] == "show-keychain-info" && locked_after_unlock) {
          return {"security: keychain is locked", base::Errorf("exit status 36")};
        }
        // Covers the "-i" call that carries the unlock command, and show-keychain-info while the
        // keychain counts as unlocked.
        return {"", {}};
      }
      // Each codesign command line used here ends with the file it works on.
      const std::string file = args.back();
      if (args[0] == "-d") {
        base::Result<std::string> data = base::fs::ReadFile(file);
        // The last marker counts, because signing appends: a file signed twice carries two markers
        // and answers with the newer. An unreadable file is answered like an unsigned one.
        const size_t at = data ? data->rfind("\nSIGNED ") : std::string::npos;
        if (at == std::string::npos) {
          return {file + ": code object is not signed at all", base::Errorf("exit status 1")};
        }
        std::string identity, identifier;
        // Skips the 8 bytes of the marker's start: one newline, six letters and one blank.
        std::istringstream(data->substr(at + 8)) >> identity >> identifier;
        // The hash is answered in lower case while the signer holds it in upper case, so a file is
        // recognized as already signed only if letter case is ignored in that comparison.
        for (char& c : identity) c = static_cast<char>(std::tolower(c));
        return {"designated => identifier \"" + identifier +
                    "\" and anchor apple generic and certificate leaf = H\"" + identity + "\"\n",
                {}};
      }
      if (args[0] == "--force") {
        // The file here is the temporary copy, such as ".bbbb.qob-sign-" and a suffix. Skipping
        // the dot and taking four characters gives "bbbb", so names in failing_sign must be
        // exactly four characters long.
        if (failing_sign.count(base::path::Base(file).substr(1, 4)) != 0) {
          return {file + ": errSecInternalComponent\n", base::Errorf("exit status 1")};
        }
        // Rewrites the copy in place with a marker added; args[2] is the identity after "--sign"
        // and args[4] the identifier after "--identifier".
        base::Result<std::string> data = base::fs::ReadFile(file);
        EXPECT_TRUE(data);
        EXPECT_FALSE(base::fs::WriteFile(file, *data + Marker(args[2], args[4])));
        return {"", {}};
      }
      if (args[0] == "--verify") return {"", {}};
      // A command line the fake does not know fails the test at once, so a new tool call in the
      // signer needs an answer here.
      ADD_FAILURE() << "unexpected call " << program;
      return {"", base::Errorf("unexpected")};
    };
  }

  // Shortens each call to the program and its first argument, for tests that care about the
  // sequence only.
  std::vector<std::string> Programs() const {
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.program + " " + c.args[0]);
    return out;
  }
};

TEST(MacsignTest, Validate) {
  struct Case {
    Config cfg;
    std::string want;
  };
  // The identity cut by one digit has 39 characters. The one with a colon has 5 + 35 = 40, so it
  // passes a length check and must be caught by the digit check.
  const Case cases[] = {
      {{}, ""},
      {{.KeychainPasswordFile = "/p", .IdentifierPrefix = "has blank "}, ""},  // off: unchecked
      {{.Identity = kIdentity}, ""},
      {{.Identity = kIdentityUpper, .Keychain = "/k", .KeychainPasswordFile = "/p"}, ""},
      {{.Identity = kIdentity.substr(1)},
       "identity must be the certificate's SHA-1 (40 hex digits), got \"" + kIdentity.substr(1) +
           "\""},
      {{.Identity = "01:23" + kIdentity.substr(5)},
       "identity must be the certificate's SHA-1 (40 hex digits), got \"01:23" +
           kIdentity.substr(5) + "\""},
      {{.Identity = kIdentity, .KeychainPasswordFile = "/p"},
       "keychain_password_file needs keychain"},
      {{.Identity = kIdentity, .IdentifierPrefix = "my app."},
       "identifier_prefix \"my app.\" must not contain spaces or quotes"},
      {{.Identity = kIdentity, .IdentifierPrefix = "a\"b"},
       "identifier_prefix \"a\\\"b\" must not contain spaces or quotes"},
      {{.Identity = kIdentity, .IdentifierPrefix = "a\tb"},
       "identifier_prefix \"a\\tb\" must not contain spaces or quotes"},
  };
  for (const Case& c : cases) {
    base::Error err = c.cfg.Validate();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
  }
}

TEST(MacsignTest, NewUpperCasesTheIdentityAndDefaultsThePrefix) {
  Signer s = New({.Identity = kIdentity});
  EXPECT_TRUE(s.Enabled());
  EXPECT_EQ(s.config().Identity, kIdentityUpper);
  EXPECT_EQ(s.config().IdentifierPrefix, "local.zorvik.");
  EXPECT_EQ(std::string(kDefaultIdentifierPrefix).size(), 13u);
  EXPECT_EQ(New({.Identity = kIdentity, .IdentifierPrefix = "com.me."}).config().IdentifierPrefix,
            "com.me.");
  EXPECT_FALSE(New({}).Enabled());
  EXPECT_FALSE(Signer().Enabled());
}

TEST(MacsignTest, IsMachO) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    bool want;
  };
  // Bytes 5 to 8 of a universal file are a big-endian architecture count: 2 and 19 pass, 0 and 20
  // do not. A Java class file starts with the same four bytes, but the 52 found there exceeds 19.
  // The "short" case has 7 bytes, one too few.
  const Case cases[] = {
      {"thin32be", Bytes({0xFE, 0xED, 0xFA, 0xCE, 0, 0, 0, 7}), true},
      {"thin64be", Bytes({0xFE, 0xED, 0xFA, 0xCF, 0, 0, 0, 7}), true},
      {"thin32le", Bytes({0xCE, 0xFA, 0xED, 0xFE, 7, 0, 0, 0}), true},
      {"thin64le", kMachO, true},
      {"universal2", Bytes({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 2}), true},
      {"universal64", Bytes({0xCA, 0xFE, 0xBA, 0xBF, 0, 0, 0, 19}), true},
      {"java", Bytes({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 52}), false},
      {"universal0", Bytes({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 0}), false},
      {"universal20", Bytes({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 20}), false},
      {"short", Bytes({0xCF, 0xFA, 0xED, 0xFE, 7, 0, 0}), false},
      {"script", "#!/bin/sh\necho hi\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsMachO(dir.Put(c.name, c.content)), c.want) << c.name;
  }
  EXPECT_FALSE(IsMachO(dir.Path("missing")));
}

TEST(MacsignTest, WithoutIdentityOrCandidatesNoProgramRuns) {
  TempDir dir;
  const std::string tool = dir.Put("bin/tool", kMachO, 0755);
  const std::string script = dir.Put("bin/run", "#!/bin/sh\n", 0755);
  const std::string data = dir.Put("share/data", "data");
  FakeTools fake;

  // A real Mach-O file is among the paths, so the missing identity alone must stop the work.
  auto [none, err] = New({}, fake.AsRunner()).SignFiles(base::Background(), {tool, script});
  EXPECT_FALSE(err);
  EXPECT_TRUE(none.Signed.empty() && none.Kept.empty());

  // Here identity, keychain and password file are all set, but no path is a Mach-O file, so the
  // unlock must not be tried either.
  Signer with_keychain = New({.Identity = kIdentity,
                              .Keychain = "/Users/me/k/sign.keychain-db",
                              .KeychainPasswordFile = dir.Put("pw", "pw")},
                             fake.AsRunner());
  auto [nothing, err2] = with_keychain.SignFiles(base::Background(), {script, data});
  EXPECT_FALSE(err2);
  EXPECT_TRUE(nothing.Signed.empty() && nothing.Kept.empty());
  EXPECT_TRUE(fake.calls.empty()) << "not even the keychain list may run";
}

TEST(MacsignTest, SignsACopyAndRenamesItOverTheFile) {
  TempDir dir;
  const std::string tool = dir.Put("payload/bin/tool", kMachO, 0755);
  ASSERT_EQ(::symlink(tool.c_str(), dir.Path("payload/bin/alias").c_str()), 0);
  FakeTools fake;
  Signer s = New({.Identity = kIdentity}, fake.AsRunner());

  // The link comes first and points to the same tool. Following it would sign the tool twice or
  // put the alias into Signed.
  auto [result, err] = s.SignFiles(base::Background(), {dir.Path("payload/bin/alias"), tool});
  ASSERT_FALSE(err) << err.message();
  EXPECT_THAT(result.Signed, ElementsAre(tool));
  EXPECT_TRUE(result.Kept.empty());
  // The identifier ends in the target's own base name, not in that of the temporary copy that
  // codesign was given.
  EXPECT_EQ(dir.Read("payload/bin/tool"),
            kMachO + FakeTools::Marker(kIdentityUpper, "local.zorvik.tool"));
  struct stat st;
  ASSERT_EQ(::stat(tool.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  ASSERT_EQ(fake.calls.size(), 3u);
  EXPECT_EQ(fake.calls[0].program, kCodesign);
  EXPECT_THAT(fake.calls[0].args, ElementsAre("-d", "-r-", tool));
  const std::string temp = fake.calls[1].args.back();
  // The copy lies beside its target, which keeps the final rename within one file system.
  EXPECT_EQ(base::path::Dir(temp), dir.Path("payload/bin"));
  EXPECT_THAT(base::path::Base(temp), ::testing::StartsWith(".tool.qob-sign-"));
  EXPECT_THAT(fake.calls[1].args,
              ElementsAre("--force", "--sign", kIdentityUpper, "--identifier", "local.zorvik.tool",
                          "--timestamp=none", "--preserve-metadata=entitlements", temp));
  EXPECT_THAT(fake.calls[2].args, ElementsAre("--verify", temp));
  for (const Call& c : fake.calls) EXPECT_FALSE(c.input) << c.args[0];
  // Only the signed file and the untouched link are left.
  base::Result<std::vector<base::fs::DirEntry>> entries =
      base::fs::ReadDir(dir.Path("payload/bin"));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u);
}

TEST(MacsignTest, AFileThatCarriesTheSignatureIsKept) {
  TempDir dir;
  const std::string signed_body = kMachO + FakeTools::Marker(kIdentityUpper, "local.zorvik.tool");
  const std::string tool = dir.Put("tool", signed_body, 0755);
  // Signed by the same identity, but under another identifier: re-signed.
  const std::string other =
      dir.Put("other", kMachO + FakeTools::Marker(kIdentityUpper, "local.zorvik.elsewhere"), 0755);
  FakeTools fake;
  auto [result, err] =
      New({.Identity = kIdentity}, fake.AsRunner()).SignFiles(base::Background(), {tool, other});
  ASSERT_FALSE(err) << err.message();
  EXPECT_THAT(result.Kept, ElementsAre(tool));
  EXPECT_THAT(result.Signed, ElementsAre(other));
  EXPECT_EQ(dir.Read("tool"), signed_body);
}

TEST(MacsignTest, OneFailingFileDoesNotStopTheOthers) {
  TempDir dir;
  const std::string a = dir.Put("aaaa", kMachO, 0755);
  const std::string b = dir.Put("bbbb", kMachO, 0700);
  const std::string c = dir.Put("cccc", kMachO, 0755);
  FakeTools fake;
  fake.failing_sign = {"bbbb"};
  auto [result, err] =
      New({.Identity = kIdentity}, fake.AsRunner()).SignFiles(base::Background(), {a, b, c});
  EXPECT_THAT(result.Signed, ElementsAre(a, c));
  ASSERT_TRUE(err);
  // The message names the file the caller passed, not the temporary copy.
  EXPECT_THAT(err.message(), ::testing::StartsWith(b + ": codesign: exit status 1: "));
  EXPECT_THAT(err.message(), HasSubstr("errSecInternalComponent"));
  EXPECT_EQ(dir.Read("bbbb"), kMachO) << "a failed file stays as it was";
  base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir.path());
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 3u) << "the failed copy is removed";
}

TEST(MacsignTest, UnlocksTheKeychainThroughStandardInput) {
  TempDir dir;
  const std::string tool = dir.Put("tool", kMachO, 0755);
  // The file holds a quote, a backslash and trailing line ends. The line ends must be dropped, and
  // the other two escaped for the quoted command line.
  const std::string pw = dir.Put("pw", "pa\"ss\\word\r\n\n");
  FakeTools fake;
  // A trailing "/" and a "./" element still name the listed keychain.
  Signer s = New({.Identity = kIdentity,
                  .Keychain = "/Users/me/k/./sign.keychain-db/",
                  .KeychainPasswordFile = pw},
                 fake.AsRunner());
  auto [result, err] = s.SignFiles(base::Background(), {tool});
  ASSERT_FALSE(err) << err.message();
  EXPECT_THAT(result.Signed, ElementsAre(tool));
  ASSERT_GE(fake.calls.size(), 3u);
  EXPECT_THAT(fake.calls[0].args, ElementsAre("list-keychains", "-d", "user"));
  EXPECT_THAT(fake.calls[1].args, ElementsAre("-i"));
  EXPECT_EQ(fake.calls[1].input,
            "unlock-keychain -p \"pa\\\"ss\\\\word\" \"/Users/me/k/./sign.keychain-db/\"\n");
  EXPECT_THAT(fake.calls[2].args,
              ElementsAre("show-keychain-info", "/Users/me/k/./sign.keychain-db/"));
  for (const Call& c : fake.calls) {
    for (const std::string& a : c.args)
      EXPECT_THAT(a, ::testing::Not(HasSubstr("word"))) << "password in argv";
  }
}

TEST(MacsignTest, KeychainFailuresStopEverySigning) {
  TempDir dir;
  const std::string tool = dir.Put("tool", kMachO, 0755);
  struct Case {
    std::string keychain;
    std::string password_file;
    bool locked;
    std::string want;
  };
  // The cases fail at successive steps: the search list lookup, reading the password file, and the
  // check after the unlock.
  const Case cases[] = {
      {"/Users/me/k/other.keychain-db", "", false,
       "keychain /Users/me/k/other.keychain-db is not in the user's keychain search list "
       "(\"security list-keychains -d user -s ...\"; the macos-codesign script's setup adds it)"},
      {"/Users/me/k/sign.keychain-db", dir.Path("no-such-file"), false,
       "keychain password: open " + dir.Path("no-such-file") + ": no such file or directory"},
      {"/Users/me/k/sign.keychain-db", dir.Put("pw", "wrong"), true,
       "keychain /Users/me/k/sign.keychain-db is still locked (wrong password in " +
           dir.Path("pw") + "?): security: keychain is locked"},
  };
  for (const Case& c : cases) {
    FakeTools fake;
    fake.locked_after_unlock = c.locked;
    Signer s = New(
        {.Identity = kIdentity, .Keychain = c.keychain, .KeychainPasswordFile = c.password_file},
        fake.AsRunner());
    auto [result, err] = s.SignFiles(base::Background(), {tool});
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(result.Signed.empty());
    for (const Call& call : fake.calls) EXPECT_EQ(call.program, kSecurity);
  }
  // The keychain alone, without a password file, is only looked up.
  FakeTools fake;
  auto [result, err] =
      New({.Identity = kIdentity, .Keychain = "/Users/me/k/sign.keychain-db"}, fake.AsRunner())
          .SignFiles(base::Background(), {tool});
  EXPECT_FALSE(err) << err.message();
  EXPECT_THAT(fake.Programs(),
              ElementsAre("/usr/bin/security list-keychains", "/usr/bin/codesign -d",
                          "/usr/bin/codesign --force", "/usr/bin/codesign --verify"));
}

TEST(MacsignTest, ExecRunnerCombinesOutputAndFeedsInput) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The helper is found relative to the working directory, so the test must run where testdata
  // lies. It echoes its arguments and its input, and exits with its first argument as status.
  const std::string tool = std::string(cwd) + "/testdata/tool";
  RunResult ok = execRunner(base::Background(), tool, {"0", "two"}, std::string("secret in\n"));
  EXPECT_FALSE(ok.Err) << ok.Err.message();
  EXPECT_EQ(ok.Output, "args: 0 two\nsecret in\n");
  RunResult failed = execRunner(base::Background(), tool, {"3"}, std::nullopt);
  EXPECT_EQ(failed.Err.message(), "exit status 3");
  EXPECT_EQ(failed.Output, "args: 3\n");
}

}  // namespace
}  // namespace qob::macsign
