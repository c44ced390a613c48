/*
 * Runs the JSON request reader and the answer writers on httplib request and response objects
 * built in memory, with no server or socket. Each test calls one function and then inspects the
 * status, body or headers left in the response. The reader's table covers accepted bodies and both
 * kinds of refusal, 415 and 400; the writer tests pin the exact bytes of an answer and how an
 * error becomes a status and a kind.
 */
#include "internal/serve/answers.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "core/base/context.hpp"
#include "core/base/json.hpp"
#include "internal/cliutil/coded.hpp"

namespace qob::serve {
namespace {

// An empty content_type leaves the header out altogether, which is how the table gets a request
// without one.
httplib::Request Body(std::string content_type, std::string body) {
  httplib::Request req;
  req.method = "POST";
  if (!content_type.empty()) req.set_header("Content-Type", content_type);
  req.body = std::move(body);
  return req;
}

// The 70000 letters make a body of 70012 bytes, so the cut at 65536 falls inside the string and
// parsing fails. The nested body has only 60010 bytes and is read whole, so it is the depth that
// refuses it.
TEST(ReadJSON, Table) {
  struct Case {
    std::string type, body;
    int status;  // 0: read
    // Left empty for a refused body, it means that only the fixed start of the message is checked.
    std::string error;
  } cases[] = {
      {"application/json", R"({"token":"t"})", 0, ""},
      {"application/json; charset=utf-8", R"({"TOKEN":"t"} trailing)", 0, ""},
      {"text/plain", R"({"token":"t"})", 415, "Content-Type must be application/json"},
      {"", R"({"token":"t"})", 415, "Content-Type must be application/json"},
      {"Application/JSON", R"({"token":"t"})", 415, "Content-Type must be application/json"},
      {"application/json", R"({"token":"t","x":1})", 400,
       "invalid request body: json: unknown field \"x\""},
      {"application/json", R"({"token":1})", 400,
       "invalid request body: json: cannot unmarshal number into field token of type string"},
      {"application/json", R"({"token":"t")", 400, ""},
      {"application/json", R"({"token":")" + std::string(70000, 'a') + R"("})", 400, ""},
      // A member named twice, in any case, could be checked in one place
      // and used in another.
      {"application/json", R"({"token":"wrong","token":"t"})", 400,
       "invalid request body: json: duplicate member \"token\""},
      {"application/json", R"({"token":"wrong","Token":"t"})", 400,
       "invalid request body: json: duplicate member \"Token\""},
      // Nesting far under the body limit but past the reader's depth.
      {"application/json", R"({"token":)" + std::string(30000, '[') + std::string(30000, ']') + "}",
       400, "invalid request body: json: exceeded max depth"},
  };
  for (const Case& c : cases) {
    httplib::Response res;
    std::string token;
    // The callback runs only once the content type, the parse and the field names have passed. The
    // error it returns becomes the 400 answer, as for the number given as token.
    bool ok = readJSON(res, Body(c.type, c.body), {"token"}, [&](const base::json::Value& v) {
      return base::json::Field(v, "token", token);
    });
    // On success readJSON leaves the response alone, so the decoded token is what there is to
    // check.
    if (c.status == 0) {
      EXPECT_TRUE(ok) << c.body << res.body;
      EXPECT_EQ(token, "t");
      continue;
    }
    EXPECT_FALSE(ok) << c.body;
    EXPECT_EQ(res.status, c.status) << c.body;
    base::json::Value answer = base::json::Value::parse(res.body);
    EXPECT_EQ(answer["kind"], "invalid");
    if (!c.error.empty()) {
      EXPECT_EQ(answer["error"], c.error);
    } else {
      EXPECT_TRUE(answer["error"].get<std::string>().starts_with("invalid request body: "));
    }
  }
}

TEST(WriteJSON, SortedCompactEscaped) {
  httplib::Response res;
  // Keys are given out of order at both levels, since sorting has to reach nested objects too.
  writeJSON(res, 202,
            base::json::Value{{"z", 1}, {"a", {{"y", "<&>"}, {"b", base::json::Value::array()}}}});
  EXPECT_EQ(res.status, 202);
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.body, "{\"a\":{\"b\":[],\"y\":\"\\u003c\\u0026\\u003e\"},\"z\":1}\n");
}

// The kind is found through a wrapping error. A deadline inside a coded error changes the status
// to 504 but leaves its kind, so "held" is 409 alone and 504 with the deadline, "conflict" both
// times.
TEST(WriteError, StatusAndKindByExitCode) {
  struct Case {
    base::Error err;
    int status;
    std::string kind;
  } cases[] = {
      {cliutil::Codedf(cliutil::Kind::kUsage, "bad"), 400, "invalid"},
      {cliutil::NotFoundf("gone"), 404, "not_found"},
      {base::Errorf("wrapped: {}", cliutil::Codedf(cliutil::Kind::kConflict, "held")), 409,
       "conflict"},
      {cliutil::Codedf(cliutil::Kind::kAuth, "denied"), 502, "registry_auth"},
      {cliutil::Codedf(cliutil::Kind::kTrust, "untrusted"), 422, "trust"},
      {base::NewError("plain"), 500, "error"},
      {base::Errorf("slow: {}", base::ErrDeadlineExceeded), 504, "error"},
      {cliutil::Codedf(cliutil::Kind::kConflict, "held: {}", base::ErrDeadlineExceeded), 504,
       "conflict"},
  };
  for (const Case& c : cases) {
    httplib::Response res;
    writeError(res, c.err);
    EXPECT_EQ(res.status, c.status) << c.err.message();
    // dump() does not escape <, > or &, so this comparison works only for messages without them.
    EXPECT_EQ(res.body,
              base::json::Value({{"error", c.err.message()}, {"kind", c.kind}}).dump() + "\n");
  }
}

}  // namespace
}  // namespace qob::serve
