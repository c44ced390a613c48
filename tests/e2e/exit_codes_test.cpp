// The exit codes of the command line, one row a case: each comes from what
// happened (the registry's answer, a thing that does not exist, invalid
// input), never from the words of a message, so that a repository named
// "authentication" or a tag named 403 is no refused login.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "internal/oci/descriptor.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/fake_registry.hpp"

namespace qob::tests::e2e {
namespace {

using support::FakeRegistry;
using ::testing::HasSubstr;

// A loopback port bound but not listening: a connection to it is refused
// for as long as the socket is held, and no other program can take it.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  base::fs::UniqueFd fd_;
  int port_ = 0;
};

struct ExitRow {
  std::vector<std::string> args;
  int code;
  std::string err;  // in standard error; empty: not looked at
};

void ExpectExitRows(const Qob& qob, const std::vector<ExitRow>& rows) {
  for (const ExitRow& row : rows) {
    const std::string line = testing::PrintToString(row.args);
    RunResult r = qob(row.args);
    EXPECT_EQ(r.code, row.code) << line << "\n" << r.err;
    if (!row.err.empty()) {
      EXPECT_THAT(r.err, HasSubstr(row.err)) << line;
    }
  }
}

// With the registry not answering at all, no name of a repository or tag
// makes the failure a refused login.
TEST(ExitCodes, AnUnansweredRegistryIsAFailureWhateverTheNames) {
  Qob qob;
  RefusingPort port;
  std::vector<ExitRow> rows;
  for (std::string ref :
       {"acme/authentication:1.0", "acme/http-401-page:1.0", "acme/tool:403", "acme/tool:1.0"}) {
    const std::string full = port.host() + "/" + ref;
    rows.push_back({{"install", full}, 1, ""});
    rows.push_back({{"pull", "--output", qob.tmp.Path("out"), full}, 1, ""});
    rows.push_back({{"available", full}, 1, ""});
  }
  ExpectExitRows(qob, rows);
}

// A port outside 1-65535 is invalid input before any connection is tried.
TEST(ExitCodes, APortOutOfRangeIsInvalidInput) {
  Qob qob;
  std::vector<ExitRow> rows;
  for (std::string host : {"127.0.0.1:99999", "127.0.0.1:65536", "127.0.0.1:0"}) {
    const std::string ref = host + "/acme/tool:1.0";
    const std::string said = "invalid registry \"" + host + "\"";
    rows.push_back({{"install", ref}, 2, said});
    rows.push_back({{"pull", "--output", qob.tmp.Path("out"), ref}, 2, said});
    rows.push_back({{"available", ref}, 2, said});
  }
  ExpectExitRows(qob, rows);
}

// What is asked for and does not exist is 3, whichever command asks.
TEST(ExitCodes, WhatDoesNotExistIsNotFound) {
  Qob qob;
  const std::string target = qob.tmp.Path("target");
  ASSERT_FALSE(base::fs::MkdirAll(target, 0755));
  const std::string missing = qob.tmp.Path("missing.yaml");
  ExpectExitRows(qob, {
                          {{"outdated", "acme/none"}, 3, "acme/none is not installed"},
                          {{"upgrade", "acme/none"}, 3, "acme/none is not installed"},
                          {{"undeploy", "--target", target, "acme/none"}, 3, "no deployment of"},
                          {{"undeploy", "--all", "acme/none"}, 3, "not deployed anywhere"},
                          {{"registry", "use", "nosuch"}, 3, "no source named \"nosuch\""},
                          {{"registry", "remove", "nosuch"}, 3, "no source named \"nosuch\""},
                          {{"plan", "validate", missing}, 3, "missing.yaml"},
                          {{"plan", "diff", missing}, 3, "missing.yaml"},
                          {{"apply", missing}, 3, "missing.yaml"},
                          {{"apply", "--dry-run", missing}, 3, "missing.yaml"},
                          {{"inspect", qob.tmp.Path("no-bundle")}, 3, "no-bundle"},
                      });
  // The JSON of outdated is an array also then.
  RunResult json = qob({"outdated", "--json", "acme/none"});
  EXPECT_EQ(json.code, 3);
  EXPECT_EQ(json.out, "[]\n");
}

// A registry that offers no catalog says so and names the command that
// lists a known repository; no credentials are involved. Once the catalog
// answered, a repository whose tags the registry refuses (401, as token
// registries answer, or 403) is left out of the search.
TEST(ExitCodes, SearchWithoutACatalogAndWithRefusedRepositories) {
  Qob qob;
  std::unique_ptr<FakeRegistry> fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  for (std::string name : {"team/app", "team/locked", "team/secret", "team/zoo"}) {
    fake->PutManifest(name, "1", oci::kMediaTypeImageManifest, "{}");
  }
  fake->Inject({.path = "/team/locked/tags/list", .count = 100, .status = 401});
  fake->Inject({.path = "/team/secret/tags/list", .count = 100, .status = 403});
  RunResult found = qob({"search", "--json", fake->host()});
  EXPECT_EQ(found.code, 0) << found.err;
  EXPECT_THAT(found.out, HasSubstr("team/app"));
  EXPECT_THAT(found.out, HasSubstr("team/zoo"));
  EXPECT_THAT(found.out, ::testing::Not(HasSubstr("team/locked")));
  EXPECT_THAT(found.out, ::testing::Not(HasSubstr("team/secret")));

  for (int status : {403, 404}) {
    fake->Inject({.path = "/_catalog", .count = 1, .status = status});
    RunResult refused = qob({"search", fake->host()});
    EXPECT_EQ(refused.code, 1) << status << "\n" << refused.err;
    EXPECT_THAT(refused.err,
                HasSubstr("registry does not provide a repository catalog; use qob available "
                          "with a known repository instead"))
        << status;
  }
}

// A manifest whose blob the registry lacks is no missing package: every
// road that fetches the blob says which blob the registry lacks, with the
// code of what does not exist (and no hint at a missing tag).
TEST(ExitCodes, ABlobTheRegistryLacksIsNamed) {
  Qob qob;
  std::unique_ptr<FakeRegistry> fake = FakeRegistry::Start();
  std::unique_ptr<FakeRegistry> other = FakeRegistry::Start();
  ASSERT_TRUE(fake && other);
  support::MakeBundle(qob.tmp.Path("bundle"), "acme/tool", "1.0",
                      {{"share/acme/tool/a.txt", "a\n"}});
  // One repository for each blob left out, each layer in turn (the config
  // is the empty descriptor, never fetched).
  for (std::size_t i = 0;; ++i) {
    SCOPED_TRACE(i);
    const std::string repo = "acme/tool" + std::to_string(i);
    const std::string ref = fake->host() + "/" + repo;
    for (std::string tag : {"1.0", "latest"}) {
      RunResult push = qob({"push", ref + ":" + tag, qob.tmp.Path("bundle")});
      ASSERT_EQ(push.code, 0) << push.err;
    }
    const nlohmann::json layers = nlohmann::json::parse(*fake->Manifest(repo, "1.0"))["layers"];
    if (i == layers.size()) break;
    const std::string blob = layers[i]["digest"];
    fake->Inject({.method = "GET", .path = repo + "/blobs/" + blob, .count = 1000, .status = 404});
    const std::string said = "the registry lacks blob " + blob + " of " + ref + "\n";
    const std::string out = qob.tmp.Path("out" + std::to_string(i));
    // A copy of its own: a blob that an earlier copy had already put there
    // before it failed is never fetched again.
    const std::string copy = other->host() + "/acme/copy" + std::to_string(i) + ":1.0";
    ExpectExitRows(qob, {
                            {{"pull", "--output", out, ref + ":1.0"}, 3, said},
                            {{"pull", "--output", out, ref}, 3, said},
                            {{"install", ref + ":1.0"}, 3, said},
                            {{"install", ref}, 3, said},
                            {{"cp", ref + ":1.0", copy}, 3, said},
                            {{"deploy", "--target", out + "-site", ref + ":1.0"}, 3, said},
                        });
  }
}

}  // namespace
}  // namespace qob::tests::e2e
