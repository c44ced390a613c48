/*
 * Checks how errors come to carry process exit codes and how ExitCode reads them back. The tests
 * build errors with the helpers of the header, wrap or join them further, and compare message,
 * wrapped causes and code with what is expected. They share one constant cause and change no
 * state, so they can run in any order.
 */
#include "internal/cliutil/coded.hpp"

#include <gtest/gtest.h>

#include "core/reference/reference.hpp"

namespace qob::cliutil {
namespace {

// Despite its text this is not ErrNotFound, so a code of 3 in these tests comes from the NotFound
// helpers and not from the cause.
const base::Error kErrMissing = base::Sentinel("file does not exist");

TEST(Coded, KeepsMessageAndWrapsTheError) {
  base::Error err = Coded(Kind::kConflict, kErrMissing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "file does not exist");
  EXPECT_TRUE(base::Is(err, kErrMissing));
  // The cause is held twice, in CodedError::Err and in the list of wrapped errors; only the list
  // shows here, hence one entry.
  ASSERT_EQ(err.Unwrap().size(), 1u);
  EXPECT_EQ(err.Unwrap()[0], kErrMissing);

  const CodedError* coded = base::As<CodedError>(err);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code, ExitConflict);
  EXPECT_EQ(coded->Err, kErrMissing);
}

// An empty error has to stay empty whatever kind or status is given, so callers may pass a result
// on without testing it first.
TEST(Coded, NoErrorStaysNoError) {
  EXPECT_FALSE(Coded(Kind::kConflict, base::Error{}));
  EXPECT_EQ(ExitCode(Coded(Kind::kConflict, base::Error{})), ExitOK);
  EXPECT_FALSE(ExitStatus(3, base::Error{}));
}

// Each kind stands for its exit code, and a passed-on status for itself.
TEST(Coded, KindsAndStatusesGiveTheirCodes) {
  // 255 belongs to no Kind: ExitStatus stores the number unchanged.
  const struct {
    base::Error err;
    int want;
  } cases[] = {
      {Coded(Kind::kError, kErrMissing), ExitError},
      {Coded(Kind::kUsage, kErrMissing), ExitUsage},
      {Coded(Kind::kConflict, kErrMissing), ExitConflict},
      {Coded(Kind::kAuth, kErrMissing), ExitAuth},
      {Coded(Kind::kTrust, kErrMissing), ExitTrust},
      {ExitStatus(255, kErrMissing), 255},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitCode(c.err), c.want) << c.err.message();
}

TEST(Codedf, FormatsAndWrapsErrorArguments) {
  base::Error err = Codedf(Kind::kTrust, "tag {} refused: {}", "1.2", kErrMissing);
  EXPECT_EQ(err.message(), "tag 1.2 refused: file does not exist");
  EXPECT_TRUE(base::Is(err, kErrMissing));
  EXPECT_EQ(ExitCode(err), ExitTrust);

  // With no Error argument there is no cause to wrap, yet the result is still an error with its
  // code.
  base::Error plain = Codedf(Kind::kUsage, "unknown shell {}", "tcsh");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain.message(), "unknown shell tcsh");
  EXPECT_EQ(ExitCode(plain), ExitUsage);
}

// What does not exist is 3 through any wrapping, with its own text, and a
// code given outside it still wins.
TEST(NotFound, WrapsTheOneSentinel) {
  base::Error err = NotFoundf("package {} is not installed: {}", "acme/x", kErrMissing);
  EXPECT_EQ(err.message(), "package acme/x is not installed: file does not exist");
  EXPECT_TRUE(base::Is(err, ErrNotFound));
  EXPECT_TRUE(base::Is(err, kErrMissing));
  EXPECT_EQ(ExitCode(err), ExitNotFound);
  EXPECT_EQ(ExitCode(base::Errorf("outdated: {}", err)), ExitNotFound);
  // ExitCode searches for a CodedError before it looks for ErrNotFound, so 2 wins over the 3
  // inside.
  EXPECT_EQ(ExitCode(Coded(Kind::kUsage, base::Errorf("bad: {}", err))), ExitUsage);

  base::Error wrapped = NotFound(kErrMissing);
  EXPECT_EQ(wrapped.message(), "file does not exist");
  EXPECT_TRUE(base::Is(wrapped, kErrMissing));
  EXPECT_EQ(ExitCode(wrapped), ExitNotFound);
  EXPECT_FALSE(NotFound(base::Error{}));
}

TEST(ExitCode, FindsTheFirstCodeOutermostFirst) {
  base::Error conflict = Coded(Kind::kConflict, base::Sentinel("exists"));
  struct Case {
    const char* name;
    base::Error err;
    int want;
  };
  // In the last case the walk goes down through "a: ..." to 5 before it reaches the second joined
  // error with 4, although that one lies nearer the top. NotFound around an invalid reference
  // gives 3 because that sentinel is tested first.
  const Case cases[] = {
      {"no error", base::Error{}, 0},
      {"plain error", base::Sentinel("boom"), 1},
      {"coded", conflict, 4},
      {"wrapped with context", base::Errorf("install x: {}", conflict), 4},
      {"coded around coded", Coded(Kind::kTrust, base::Errorf("hook: {}", conflict)), 6},
      {"code zero", ExitStatus(ExitOK, base::Sentinel("ignored")), 0},
      {"joined, plain then coded", base::Join({base::Sentinel("a"), conflict}), 4},
      {"invalid reference",
       base::Errorf("install: {}", core::reference::ParseReference("r/A").error()), 2},
      {"invalid reference with a code", NotFound(core::reference::ParseReference("r/A").error()),
       3},
      {"joined, depth first",
       base::Join({base::Errorf("a: {}", Coded(Kind::kAuth, kErrMissing)), conflict}), 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExitCode(c.err), c.want) << c.name;
  }
}

TEST(ExitCode, ConstantsHaveTheirValues) {
  EXPECT_EQ((std::vector<int>{ExitOK, ExitError, ExitUsage, ExitNotFound, ExitConflict, ExitAuth,
                              ExitTrust}),
            (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace qob::cliutil
