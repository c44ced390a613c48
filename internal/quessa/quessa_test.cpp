#include "internal/quessa/quessa.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/trust/minisign.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::quessa {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tests::support::TempDir;

TEST(ParseReference, Names) {
  struct Case {
    std::string in, want;
  } accepted[] = {
      {"secret://a/b", "a/b"},
      {"secret://qob/signing/auto/0123", "qob/signing/auto/0123"},
      {"secret://a-b:c=d", "a-b:c=d"},
  };
  for (const Case& c : accepted) {
    base::Result<std::string> got = ParseReference(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_TRUE(IsReference(c.in));
  }
  struct Refusal {
    std::string in, message;
  } refused[] = {
      {"secret://", R"(invalid secret reference "secret://")"},
      {"secret:///a", R"(invalid secret reference "secret:///a")"},
      {"secret://a/", R"(invalid secret reference "secret://a/")"},
      {"secret://a b", R"(invalid secret reference "secret://a b")"},
      {"secret://a\tb", R"(invalid secret reference "secret://a\tb")"},
      {"secret://a\nb", R"(invalid secret reference "secret://a\nb")"},
      {"secret://-rf", R"(invalid secret reference "secret://-rf")"},
      {"secret://--config", R"(invalid secret reference "secret://--config")"},
      {"/home/me/key", R"("/home/me/key" is not a secret:// reference)"},
      {"SECRET://a/b", R"("SECRET://a/b" is not a secret:// reference)"},
  };
  for (const Refusal& r : refused) {
    base::Result<std::string> got = ParseReference(r.in);
    ASSERT_FALSE(got) << r.in;
    EXPECT_EQ(got.error().message(), r.message);
  }
  EXPECT_FALSE(IsReference("SECRET://a"));
}

// Standard error text wins over the cause, and the cause fills in when that text is empty. An exit
// code of -1 stands for no status at all, so the "exit code" part is dropped. Unwrap still yields
// the cause in that case.
TEST(Error, Text) {
  base::Error cause = base::NewError("exit status 2");
  EXPECT_EQ((Error{"quessa get a", 2, "locked", cause}.Message()),
            "quessa get a: exit code 2: locked");
  EXPECT_EQ((Error{"quessa get a", 3, "", cause}.Message()),
            "quessa get a: exit code 3: exit status 2");
  EXPECT_EQ((Error{"quessa get a", -1, "", cause}.Message()), "quessa get a: exit status 2");
  EXPECT_EQ((Error{"quessa get a", -1, "", cause}.Unwrap()), cause);
}

// The fake program of tests/support/bin over a fresh directory.
class QuessaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // Tests run in internal/quessa; the fake lives in tests/support/bin.
    client_.Bin = base::path::Join({cwd, "../../tests/support/bin/quessa"});
    // The child process inherits this variable, which is how it finds the directory of the current
    // test.
    ASSERT_EQ(::setenv("QUESSA_FAKE_DIR", dir_.path().c_str(), 1), 0);
  }
  // Runs before dir_ is destroyed, so a later test does not inherit the path of a directory that
  // is gone.
  void TearDown() override { ::unsetenv("QUESSA_FAKE_DIR"); }

  // Reads back one argument per line: "get\na/b\n" gives {"get", "a/b"}. Text after the last line
  // feed is dropped, and an argument that itself held a line feed would come back as two.
  std::vector<std::string> Args() const {
    std::string text = dir_.Read("args");
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  }
  // The planted files stay for later calls in the same test, until they are overwritten or
  // removed.
  void FailWith(const std::string& code, const std::string& stderr_text) const {
    dir_.Put("exit", code);
    dir_.Put("stderr", stderr_text);
  }

  TempDir dir_;
  Client client_;
};

TEST_F(QuessaTest, GetReturnsTheValueExactly) {
  // An empty secret must come back as a success with an empty value, not as a missing one, and
  // trailing line feeds must survive.
  for (std::string value : {"no newline", "with newline\n", "", "  spaced \n\n"}) {
    dir_.Put("secrets/a/b", value);
    base::Result<std::string> got = client_.Get(base::Background(), "a/b");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, value);
  }
  // Four calls were made but one is recorded: the argument file describes the latest run.
  EXPECT_EQ(Args(), (std::vector<std::string>{"get", "a/b"}));
  EXPECT_EQ(dir_.Read("stdin"), "");  // the child got no input
}

TEST_F(QuessaTest, ConfigComesFirst) {
  // The blank in the path shows that arguments reach the child whole, without being split by a
  // shell.
  client_.ConfigPath = "/etc/quessa config.toml";
  dir_.Put("secrets/n", "v");
  ASSERT_TRUE(client_.Get(base::Background(), "n"));
  EXPECT_EQ(Args(), (std::vector<std::string>{"--config", "/etc/quessa config.toml", "get", "n"}));
}

TEST_F(QuessaTest, PutPassesTheValueOnStandardInputOnly) {
  const std::string value = "untrusted comment: k\nSECRETVALUE\n";
  // Put returns an error value, so false means success.
  ASSERT_FALSE(client_.Put(base::Background(), "qob/k", value, "minisign-private-key",
                           {{"repository", "r/x"}, {"owner", "me"}}));
  // Metadata is given as repository, owner but expected as owner, repository: the flags follow key
  // order, which keeps the command line predictable. The value appears in no argument.
  EXPECT_EQ(Args(),
            (std::vector<std::string>{"put", "qob/k", "--type", "minisign-private-key",
                                      "--metadata", "owner=me", "--metadata", "repository=r/x"}));
  EXPECT_EQ(dir_.Read("secrets/qob/k"), value);
  EXPECT_EQ(dir_.Read("meta/qob/k"),
            "type minisign-private-key\nmetadata owner=me\nmetadata repository=r/x\n");
  // An empty type and empty metadata add no flags.
  ASSERT_FALSE(client_.Put(base::Background(), "plain", "v", "", {}));
  EXPECT_EQ(Args(), (std::vector<std::string>{"put", "plain"}));
}

TEST_F(QuessaTest, ExitStatuses) {
  // Status 1 is "not found", whatever the child printed.
  base::Result<std::string> missing = client_.Get(base::Background(), "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrNotFound);
  FailWith("1", "anything at all");
  EXPECT_EQ(client_.Get(base::Background(), "x").error(), ErrNotFound);

  // Surrounding whitespace is trimmed from standard error, so "  locked\n" is reported as
  // "locked".
  FailWith("2", "  locked\n");
  base::Result<std::string> locked = client_.Get(base::Background(), "x");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "quessa get x: exit code 2: locked");
  const Error* e = base::As<Error>(locked.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ExitCode, 2);
  EXPECT_EQ(e->Stderr, "locked");
  EXPECT_EQ(e->Command, "quessa get x");
  EXPECT_EQ(e->Err.message(), "exit status 2");
  EXPECT_FALSE(base::Is(locked.error(), ErrNotFound));

  // Without standard error the underlying error explains it; the value never
  // appears in the text.
  FailWith("3", "");
  // The message names the command and its type flag but must not contain TOPSECRET. With standard
  // error empty, the text ends in the cause, "exit status 3".
  base::Error put = client_.Put(base::Background(), "x", "TOPSECRET", "t", {});
  EXPECT_EQ(put.message(), "quessa put x --type t: exit code 3: exit status 3");
}

// A bare name and an absolute path must fail alike, with a hint on how to configure the program.
// ExitCode is -1 because no process ran to give a status.
TEST_F(QuessaTest, MissingProgram) {
  for (std::string bin : {"quessa-missing-for-this-test", "/nonexistent/quessa"}) {
    client_.Bin = bin;
    base::Result<std::string> got = client_.Get(base::Background(), "a");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith("quessa get a: \"" + bin + "\" not found -- "));
    EXPECT_THAT(got.error().message(),
                HasSubstr("install quessa or set signing.quessa.bin in zorvik.yaml: "));
    const Error* e = base::As<Error>(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ExitCode, -1);
  }
}

TEST_F(QuessaTest, RefusesOptionLikeNamesBeforeRunning) {
  for (std::string name : {"-x", "--config"}) {
    base::Result<std::string> got = client_.Get(base::Background(), name);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr("must not begin with \"-\""));
    EXPECT_TRUE(client_.Put(base::Background(), name, "v", "", {}));
  }
  // This proof relies on the directory being new and on no earlier successful start within this
  // test.
  EXPECT_FALSE(base::fs::ReadFile(dir_.Path("args")));  // the program never ran
}

TEST_F(QuessaTest, Cancellation) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelling before the call makes the outcome independent of timing: Get must fail without
  // starting the child.
  cancel();
  EXPECT_FALSE(client_.Get(ctx, "a"));
  EXPECT_FALSE(base::fs::ReadFile(dir_.Path("args")));
}

TEST_F(QuessaTest, KeyStore) {
  KeyStore store(client_);
  // A missing key is a success holding no value, while exit status 2 below is an error. Mixing
  // them up would let a locked store look like one that needs a new key.
  base::Result<std::optional<std::string>> none = store.GetKey(base::Background(), "k");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());

  FailWith("2", "locked");
  EXPECT_FALSE(store.GetKey(base::Background(), "k"));
  ::unlink(dir_.Path("exit").c_str());

  // The auto-sign key logic over the program: created once, then reused.
  const std::map<std::string, std::string> meta = {{"repository", "r/x"}};
  base::Result<trust::KeyPair> first =
      trust::EnsureSigningKeyInStore(base::Background(), store, "qob/signing/auto/ab", meta);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(dir_.Read("meta/qob/signing/auto/ab"),
            "type minisign-private-key\nmetadata repository=r/x\n");
  // The generated key is stored without a password.
  EXPECT_FALSE(core::trust::minisign::IsEncrypted(dir_.Read("secrets/qob/signing/auto/ab")));
  base::Result<trust::KeyPair> second =
      trust::EnsureSigningKeyInStore(base::Background(), store, "qob/signing/auto/ab", meta);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Public, first->Public);
  // The last recorded run is a get, so the second call ended by reading the key; a put after it
  // would have replaced this record.
  EXPECT_EQ(Args(), (std::vector<std::string>{"get", "qob/signing/auto/ab"}));
}

}  // namespace
}  // namespace qob::quessa
