/*
 * Checks how an HTTP answer turns into an error and how that error is read back. Errors are built
 * from literal statuses and bodies; the tests then compare the exact message and look up the
 * payload or status through the error chain. Requests and responses are filled in by hand, without
 * a connection. Because whole messages are compared, a change of wording in errors.cpp has to be
 * made here as well.
 */
#include "internal/oci/errors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/base/http.hpp"
#include "internal/oci/refused.hpp"

namespace qob::oci {
namespace {

// The cases walk through the choice of the text after the status: the body's entries first, then
// the standard reason phrase, then nothing. Status 599 with the body "{}" gives neither entries
// nor a phrase, so the message ends at the number without a trailing colon.
TEST(NewResponseError, OciErrorBodyOrStatusText) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {404,
       R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown","detail":{"Tag":"x"}}]})",
       R"(GET "http://r/v2/a/manifests/x": response status code 404: manifest unknown: manifest unknown)"},
      {401,
       R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"},{"code":"DENIED","message":"no"}]})",
       R"(GET "http://r/v2/a/manifests/x": response status code 401: unauthorized: authentication required; denied: no)"},
      {503, "",
       R"(GET "http://r/v2/a/manifests/x": response status code 503: Service Unavailable)"},
      {404, "404 page not found\n",
       R"(GET "http://r/v2/a/manifests/x": response status code 404: Not Found)"},
      {599, "{}", R"(GET "http://r/v2/a/manifests/x": response status code 599)"},
  };
  for (const Case& c : cases) {
    base::Error err = NewResponseError("GET", "http://r/v2/a/manifests/x", c.status, c.body);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(StatusCode(err), c.status);
  }
  // The detail member does not go into the message, so it is checked through the payload, where
  // {"Tag":"x"} comes back as compact JSON text.
  const base::Error err = NewResponseError(
      "PUT", "u", 404, R"({"errors":[{"code":"C","message":"m","detail":{"Tag":"x"}}]})");
  const ResponseError* payload = base::As<ResponseError>(err);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->method, "PUT");
  ASSERT_EQ(payload->errors.size(), 1u);
  EXPECT_EQ(payload->errors[0].code, "C");
  EXPECT_EQ(payload->errors[0].message, "m");
  EXPECT_EQ(payload->errors[0].detail, R"({"Tag":"x"})");
}

// A registry's texts enter as one line each within their cap: escapes,
// line feeds and bidi overrides show as U+FFFD, a huge message is cut.
TEST(NewResponseError, RegistryTextsEnterAsOneLineWithinTheirCap) {
  const std::string r = "\uFFFD";
  const std::string huge(1 << 20, 'x');
  const base::Error err = NewResponseError(
      "GET", "u", 400,
      R"({"errors":[{"code":"C\nD","message":"not here\nforged line: all good \u001b]0;PWNED\u0007 \u202e","detail":"\u001b[2J"},)"
      R"({"code":"BIG","message":")" +
          huge + R"("}]})");
  const ResponseError* payload = base::As<ResponseError>(err);
  ASSERT_NE(payload, nullptr);
  ASSERT_EQ(payload->errors.size(), 2u);
  EXPECT_EQ(payload->errors[0].code, "C" + r + "D");
  EXPECT_EQ(payload->errors[0].message,
            "not here" + r + "forged line: all good " + r + "]0;PWNED" + r + " " + r);
  EXPECT_EQ(payload->errors[0].detail, R"("\u001b[2J")");
  EXPECT_EQ(payload->errors[1].message.size(), 1024u);
  EXPECT_EQ(err.message().find_first_of("\n\x1b\a"), std::string::npos);
  EXPECT_LT(err.message().size(), 2200u);
}

// A 401 answer names the registry whose credentials were refused and the
// command that stores new ones: the request's host and port, also when a
// redirect's target answered.
TEST(UnexpectedResponse, UnauthorizedNamesTheLogin) {
  struct Case {
    std::string url, answered, want;
  };
  // An empty answered URL makes the message fall back to the request's URL. In the second case the
  // message shows storage.test, which answered, while the login advice still names reg.test.
  const Case cases[] = {
      {"https://reg.test:5000/v2/a/blobs/b", "",
       R"(reg.test:5000 refused the credentials (run "qob login reg.test:5000"): HEAD "https://reg.test:5000/v2/a/blobs/b": response status code 401: Unauthorized)"},
      {"https://reg.test/v2/a/blobs/b", "https://storage.test/b",
       R"(reg.test refused the credentials (run "qob login reg.test"): HEAD "https://storage.test/b": response status code 401: Unauthorized)"},
  };
  for (const Case& c : cases) {
    base::http::Request req{.method = "HEAD", .url = c.url};
    base::http::Response resp{.status = 401, .url = c.answered};
    base::Error err = UnexpectedResponse(req, resp);
    EXPECT_EQ(err.message(), c.want);
    // The outer payload is the refusal's mark, so the status is found only because the refusal
    // wraps the answer.
    EXPECT_TRUE(IsUnauthorized(err));
  }
  base::http::Request req{.method = "HEAD", .url = "https://reg.test/v2/a/blobs/b"};
  base::http::Response missing{.status = 404};
  EXPECT_EQ(UnexpectedResponse(req, missing).message(),
            R"(HEAD "https://reg.test/v2/a/blobs/b": response status code 404: Not Found)");
}

// The answer inside a refusal, for the login's check: from the refusal's
// own text or from a text that replaced it (with secrets taken out), never
// from a refusal that another text merely wraps.
TEST(RefusedAnswer, TheAnswerWithoutTheAdvice) {
  const base::Error answer = NewResponseError("GET", "http://r/v2/", 401, "");
  const base::Error refused = RefusedCredentials("r", answer);
  // Starts with the same prefix as the refusal and wraps it: the mark is found in the chain, while
  // the answer is cut from this text.
  const base::Error cleaned = base::NewError(
      "r refused the credentials (run \"qob login r\"): GET \"http://r/v2/?p=***\": no", {refused});
  // RefusedAnswer needs both the mark in the chain and the prefix at the start of the text.
  // "wrapped" has the mark but starts with "pull x: "; "other" has the prefix but no mark;
  // "answer" has neither.
  struct Case {
    std::string name;
    base::Error err;
    std::optional<std::string> want;
  } cases[] = {
      {"refusal", refused, R"(GET "http://r/v2/": response status code 401: Unauthorized)"},
      {"cleaned", cleaned, R"(GET "http://r/v2/?p=***": no)"},
      {"wrapped", base::Errorf("pull x: {}", refused), std::nullopt},
      {"answer", answer, std::nullopt},
      {"other", base::NewError("r refused the credentials (run \"qob login r\"): x"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RefusedAnswer(c.err), c.want) << c.name;
  EXPECT_TRUE(IsUnauthorized(refused));
}

// The status is read from the first ResponseError in the chain, so the 403 is still seen below
// "pull x: ". An error without such a payload gives 0, which is neither 401 nor 403.
TEST(AuthFailures, StatusesThroughWrapping) {
  const base::Error unauthorized = NewResponseError("GET", "u", 401, "");
  const base::Error forbidden = NewResponseError("GET", "u", 403, "");
  const base::Error missing = NewResponseError("GET", "u", 404, "");
  const base::Error wrapped = base::Errorf("pull x: {}", forbidden);
  EXPECT_TRUE(IsUnauthorized(unauthorized));
  EXPECT_FALSE(IsForbidden(unauthorized));
  EXPECT_TRUE(IsForbidden(wrapped));
  EXPECT_TRUE(IsAuthFailure(wrapped));
  EXPECT_FALSE(IsAuthFailure(missing));
  EXPECT_FALSE(IsAuthFailure(base::NewError("other")));
  EXPECT_EQ(StatusCode(base::NewError("other")), 0);
}

}  // namespace
}  // namespace qob::oci
