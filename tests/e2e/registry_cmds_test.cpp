// tag, cp, mv, search and available run as a user runs them, against
// docker-registry on loopback: tag moves with their roll-back hints, copies
// that bring signatures and attestations along, moves within and between
// repositories, catalog search and version listings, with their JSON
// outputs, usage errors and exit codes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "core/base/context.hpp"
#include "core/base/exec.hpp"
#include "core/base/json.hpp"
#include "internal/attest/image.hpp"
#include "internal/ociclient/referrers.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/e2e/registry_fixture.hpp"
#include "tests/support/fake_registry.hpp"
#include "tests/support/scoped_env.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class RegistryCmdsTest : public RegistryTest {
 protected:
  // The digest ref resolves to, asked from this process.
  std::string DigestOf(const std::string& ref) {
    base::Result<ociclient::Resolved> r = ociclient::Resolve(base::Background(), ref, nullptr);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->Descriptor.digest : "";
  }

  // The VERSION column that "qob available" prints for repo, one tag a line.
  std::string Available(const std::string& repo, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"available"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(Ref(repo));
    RunResult r = qob(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }

  // One run that must fail with code and, when err is not empty, that
  // error output.
  struct Failure {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  void ExpectFailures(const std::vector<Failure>& cases) {
    for (const Failure& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.args));
      RunResult r = qob(c.args);
      EXPECT_EQ(r.code, c.code) << r.err;
      if (!c.err.empty()) {
        EXPECT_EQ(r.err, c.err);
      }
    }
  }

  void SetDefaultContext() {
    qob.tmp.Put("data/sources.json", "[{\"name\": \"local\", \"registry\": \"" + registry->host() +
                                         "\", \"default\": true}]\n");
  }
};

// The words of a printed command after "qob ".
std::vector<std::string> Words(const std::string& command) {
  std::istringstream in(command);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST_F(RegistryCmdsTest, TagReportsNewUnchangedAndMovedTags) {
  ASSERT_EQ(Push("acme/app", "1.0.0", {"--no-sign"}).code, 0);
  ASSERT_EQ(Push("acme/app", "2.0.0", {"--no-sign"}).code, 0);
  const std::string d1 = DigestOf(Ref("acme/app:1.0.0"));
  const std::string d2 = DigestOf(Ref("acme/app:2.0.0"));
  ASSERT_NE(d1, d2);

  RunResult fresh = qob({"tag", "--json", Ref("acme/app:1.0.0"), "stable", "1.0.0"});
  ASSERT_EQ(fresh.code, 0) << fresh.err;
  EXPECT_THAT(fresh.out, testing::EndsWith("}\n]\n"));
  base::json::Value changes = Parse(fresh);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0],
            base::json::Value({{"tag", "stable"}, {"digest", d1}}));  // no "previous" when new
  EXPECT_EQ(changes[1], base::json::Value({{"tag", "1.0.0"}, {"previous", d1}, {"digest", d1}}));

  // A move names the command that undoes it, with a tag or a digest given.
  const std::string repo = Ref("acme/app");
  RunResult moved = qob({"tag", Ref("acme/app:2.0.0"), "stable"});
  ASSERT_EQ(moved.code, 0) << moved.err;
  const std::string hint = "qob tag " + repo + "@" + d1 + " stable";
  EXPECT_EQ(moved.out, "stable: " + d1 + " -> " + d2 + " (roll back: " + hint + ")\n");
  const std::vector<std::string> words = Words(hint);
  RunResult rolled = qob(std::vector<std::string>(words.begin() + 1, words.end()));
  ASSERT_EQ(rolled.code, 0) << rolled.err;
  EXPECT_EQ(rolled.out, "stable: " + d2 + " -> " + d1 + " (roll back: qob tag " + repo + "@" + d2 +
                            " stable)\n");
  EXPECT_EQ(DigestOf(Ref("acme/app:stable")), d1);
  RunResult again = qob({"tag", repo + "@" + d1, "stable", "beta"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "stable: unchanged (" + d1 + ")\nbeta: new -> " + d1 + "\n");
}

TEST_F(RegistryCmdsTest, TagRefusesBadInputBeforeChangingAnything) {
  ASSERT_EQ(Push("acme/app", "1.0.0", {"--no-sign"}).code, 0);
  const std::string usage =
      "error: usage: qob tag [--json] <reference> <tag>...  (reference: repo:tag or "
      "repo@sha256:...)\n";
  ExpectFailures({
      {{"tag", Ref("acme/app:1.0.0")}, 2, usage},
      {{"tag", Ref("acme/app:1.0.0"), "ok", std::string(129, 'a'), "also"},
       2,
       "error: invalid tag \"" + std::string(129, 'a') + "\"\n"},
      {{"tag", "--", Ref("acme/app:1.0.0"), "-bad"}, 2, "error: invalid tag \"-bad\"\n"},
      {{"tag", Ref("acme/missing:1.0.0"), "x"}, 3, ""},
  });
  RunResult flag = qob({"tag", "--bogus", Ref("acme/app:1.0.0"), "x"});
  EXPECT_EQ(flag.code, 2);
  EXPECT_THAT(flag.err, StartsWith("flag provided but not defined: -bogus\n"));
  EXPECT_THAT(flag.err, HasSubstr("print the changes as JSON"));
  EXPECT_EQ(Available("acme/app"), "VERSION\n1.0.0\n");
}

TEST_F(RegistryCmdsTest, AvailableListsVersionsOldestFirst) {
  // Signed: the signature leaves a referrer fallback tag behind.
  ASSERT_EQ(Push("acme/app", "1.10.0", {"--tag", "latest"}).code, 0);
  for (const char* v : {"1.2.0", "1.9.0"}) ASSERT_EQ(Push("acme/app", v, {"--no-sign"}).code, 0);
  const std::string fallback = "sha256-" + DigestOf(Ref("acme/app:1.10.0")).substr(7);
  EXPECT_EQ(Available("acme/app"), "VERSION\n1.2.0\n1.9.0\n1.10.0\nlatest\n");
  EXPECT_EQ(Available("acme/app", {"--all"}),
            "VERSION\n1.2.0\n1.9.0\n1.10.0\nlatest\n" + fallback + "\n");
  RunResult listed = qob({"available", "--json", Ref("acme/app:1.2.0")});  // the tag plays no part
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(Parse(listed), base::json::Value({"1.2.0", "1.9.0", "1.10.0", "latest"}));
  EXPECT_EQ(Available("acme/app@" + DigestOf(Ref("acme/app:1.9.0"))),
            "VERSION\n1.2.0\n1.9.0\n1.10.0\nlatest\n");  // nor does a digest

  // A bare name through the current context.
  SetDefaultContext();
  RunResult bare = qob({"available", "acme/app"});
  ASSERT_EQ(bare.code, 0) << bare.err;
  EXPECT_EQ(bare.out, "VERSION\n1.2.0\n1.9.0\n1.10.0\nlatest\n");

  RunResult missing = qob({"available", Ref("acme/none")});
  EXPECT_EQ(missing.code, 3) << missing.err;
  RunResult usage = qob({"available"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.err,
            "error: usage: qob available [--json] [--all] <reference> (a bare repository name is "
            "enough once \"qob registry use\" sets a current one)\n");
  EXPECT_EQ(qob({"available", "a", "b"}).code, 2);
}

TEST_F(RegistryCmdsTest, CopyAndMove) {
  ASSERT_EQ(Push("acme/app", "1.0.0", {"--no-sign"}).code, 0);
  const std::string d1 = DigestOf(Ref("acme/app:1.0.0"));

  // A destination without a tag gets the source's.
  RunResult cp = qob({"cp", Ref("acme/app:1.0.0"), Ref("mirror/app")});
  ASSERT_EQ(cp.code, 0) << cp.err;
  EXPECT_EQ(cp.out,
            "copied " + Ref("acme/app:1.0.0") + " to " + Ref("mirror/app") + " (" + d1 + ")\n");
  EXPECT_EQ(Available("mirror/app"), "VERSION\n1.0.0\n");

  // Within one repository the source stays.
  RunResult rename = qob({"mv", Ref("acme/app:1.0.0"), Ref("acme/app:renamed")});
  ASSERT_EQ(rename.code, 0) << rename.err;
  EXPECT_EQ(rename.out, "copied " + Ref("acme/app:1.0.0") + " to " + Ref("acme/app:renamed") +
                            " (" + d1 + "); kept " + Ref("acme/app:1.0.0") +
                            " too -- renaming within one repository can't safely\ndelete the old "
                            "tag without also removing the new one, since both now point at the "
                            "same content\n");
  EXPECT_EQ(Available("acme/app"), "VERSION\n1.0.0\nrenamed\n");

  // To another repository the source goes, with every tag on it.
  RunResult mv = qob({"mv", Ref("acme/app:1.0.0"), Ref("moved/app:1.0.0")});
  ASSERT_EQ(mv.code, 0) << mv.err;
  EXPECT_EQ(mv.out, "moved " + Ref("acme/app:1.0.0") + " to " + Ref("moved/app:1.0.0") + " (" + d1 +
                        ")\nremoved from " + Ref("acme/app") + ": 1.0.0, renamed\n");
  EXPECT_EQ(DigestOf(Ref("moved/app:1.0.0")), d1);
  RunResult gone = qob({"available", "--json", Ref("acme/app")});
  ASSERT_EQ(gone.code, 0) << gone.err;
  EXPECT_EQ(gone.out, "null\n");

  ExpectFailures({
      {{"cp", Ref("acme/app:1.0.0")}, 2, "error: usage: qob cp <src-reference> <dst-reference>\n"},
      {{"mv", "a", "b", "c"}, 2, "error: usage: qob mv <src-reference> <dst-reference>\n"},
      {{"cp", Ref("acme/app:1.0.0"), Ref("x/y")}, 3, ""},
      {{"mv", Ref("acme/none:1"), Ref("x/y")}, 3, ""},
  });
}

// A move to another repository deletes the source by digest: its output
// and JSON name every tag that went with it, the fallback tag of its
// signature included, which goes too.
TEST_F(RegistryCmdsTest, MoveNamesEveryTagItRemoves) {
  ASSERT_EQ(Push("acme/app", "1.0.0").code, 0);  // signed: a fallback tag
  ASSERT_EQ(Push("acme/app", "2.0.0", {"--no-sign"}).code, 0);
  const std::string d1 = DigestOf(Ref("acme/app:1.0.0"));
  const std::string fallback = "sha256-" + d1.substr(7);
  ASSERT_EQ(qob({"tag", Ref("acme/app:1.0.0"), "latest"}).code, 0);
  ASSERT_EQ(Available("acme/app", {"--all"}), "VERSION\n1.0.0\n2.0.0\nlatest\n" + fallback + "\n");

  RunResult mv = qob({"mv", Ref("acme/app:1.0.0"), Ref("moved/app")});
  ASSERT_EQ(mv.code, 0) << mv.err;
  EXPECT_EQ(mv.out, "moved " + Ref("acme/app:1.0.0") + " to " + Ref("moved/app") + " (" + d1 +
                        ")\nremoved from " + Ref("acme/app") + ": 1.0.0, latest, " + fallback +
                        "\n");
  EXPECT_EQ(Available("acme/app", {"--all"}), "VERSION\n2.0.0\n");
  EXPECT_EQ(DigestOf(Ref("moved/app:1.0.0")), d1);

  const std::string d2 = DigestOf(Ref("acme/app:2.0.0"));
  RunResult json_mv = qob({"mv", "--json", Ref("acme/app:2.0.0"), Ref("moved/app")});
  ASSERT_EQ(json_mv.code, 0) << json_mv.err;
  EXPECT_EQ(Parse(json_mv), base::json::Value({{"source", Ref("acme/app:2.0.0")},
                                               {"destination", Ref("moved/app")},
                                               {"digest", d2},
                                               {"source_deleted", true},
                                               {"removed_tags", {"2.0.0"}}}));
  RunResult rename = qob({"mv", "--json", Ref("moved/app:2.0.0"), Ref("moved/app:two")});
  ASSERT_EQ(rename.code, 0) << rename.err;
  EXPECT_EQ(Parse(rename)["removed_tags"], base::json::Value::array());
}

TEST_F(RegistryCmdsTest, SearchTheCatalog) {
  ASSERT_EQ(Push("ns/my-app", "1.0.0", {"--no-sign"}).code, 0);
  ASSERT_EQ(Push("ns/my-app", "0.9.0", {"--no-sign"}).code, 0);
  ASSERT_EQ(Push("other/tool", "2.0.0", {"--no-sign"}).code, 0);
  const std::string host = registry->host();

  RunResult table = qob({"search", "--query", "APP", host});
  ASSERT_EQ(table.code, 0) << table.err;
  // The first column is as wide as host + "/ns/my-app".
  EXPECT_EQ(table.out, "REPOSITORY" + std::string(host.size(), ' ') + "  TAGS\n" + host +
                           "/ns/my-app  0.9.0,1.0.0\n");

  RunResult all = qob({"search", "--json", host});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(Parse(all), base::json::Value::parse(R"([{"Repository": ")" + host +
                                                 R"(/ns/my-app", "Tags": ["0.9.0", "1.0.0"]},
                                       {"Repository": ")" +
                                                 host + R"(/other/tool", "Tags": ["2.0.0"]}])"));
  RunResult none = qob({"search", "--json", "--query", "nothing", host});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "[]\n");

  RunResult no_context = qob({"search"});
  EXPECT_EQ(no_context.code, 2);
  EXPECT_EQ(no_context.err,
            "error: no registry given and no default context configured (see \"qob registry "
            "use\")\n");
  RunResult usage = qob({"search", "a", "b"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.err, "error: usage: qob search [--query text] [registry]\n");

  SetDefaultContext();
  RunResult current = qob({"search", "--query", "tool"});
  ASSERT_EQ(current.code, 0) << current.err;
  EXPECT_THAT(current.out, HasSubstr(host + "/other/tool  2.0.0\n"));
}

// A registry with per-repository permissions lists a repository whose tags
// this caller may not read (403): search shows the others and succeeds,
// where it used to fail as a whole (exit 5, no rows). The signature tags of
// a registry without the referrers API are hidden, as available hides them.
TEST(SearchFailures, AForbiddenRepositoryIsLeftOutAndSignatureTagsAreHidden) {
  Qob qob;
  std::unique_ptr<support::FakeRegistry> fake = support::FakeRegistry::Start();
  ASSERT_TRUE(fake);
  const std::string host = fake->host();
  const std::string signature = "sha256-" + std::string(64, 'a');
  for (std::string tag : {std::string("1.0.0"), signature}) {
    fake->PutManifest("team/app", tag, "x", "{}");
  }
  fake->PutManifest("team/secret", "1.0.0", "x", "{}");
  fake->PutManifest("team/signed-only", signature, "x", "{}");
  fake->Inject({.path = "/team/secret/tags/list", .count = 1000, .status = 403});

  RunResult json = qob({"search", "--json", host});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(base::json::Value::parse(json.out),
            base::json::Value::parse(R"([{"Repository": ")" + host +
                                     R"(/team/app", "Tags": ["1.0.0"]},
                                         {"Repository": ")" +
                                     host + R"(/team/signed-only", "Tags": null}])"));
  RunResult table = qob({"search", "--query", "app", host});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_EQ(table.out, "REPOSITORY" + std::string(host.size() - 1, ' ') + "  TAGS\n" + host +
                           "/team/app  1.0.0\n");
}

// A word where the registry goes is most likely the text to find: the
// failure says how to search for it.
TEST(SearchFailures, AWordForARegistryNamesQuery) {
  Qob qob;
  RunResult r = qob({"search", "hello"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "error: \"hello\" is no registry address (a host name with a dot or a port, or "
            "localhost); to find repositories named like it: qob search --query hello\n");
  // A dot, a port or localhost make it an address, asked as such.
  for (std::string host : {"127.0.0.1", "localhost:1", "localhost"}) {
    RunResult asked = qob({"search", host});
    EXPECT_EQ(asked.code, 1) << host;
    EXPECT_THAT(asked.err, StartsWith("error: search " + host + ": ")) << host;
  }
}

// A registry that is not there is named as such by search and browse; one
// that answers 404 for its catalog has no catalog.
TEST(SearchFailures, ADeadRegistryIsNoMissingCatalog) {
  Qob qob;
  std::unique_ptr<support::FakeRegistry> fake = support::FakeRegistry::Start();
  ASSERT_TRUE(fake);
  const std::string host = fake->host();
  fake->Inject({.path = "/_catalog", .count = 2, .status = 404});
  const std::string no_catalog =
      "error: registry does not provide a repository catalog; use qob available with a known "
      "repository instead (";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"search", host}, {"browse", host + "/team"}}) {
    RunResult r = qob(args);
    EXPECT_NE(r.code, 0) << testing::PrintToString(args);
    EXPECT_THAT(r.err, StartsWith(no_catalog)) << testing::PrintToString(args);
  }

  fake.reset();  // nothing listens on its port now
  RunResult search = qob({"search", host});
  EXPECT_EQ(search.code, 1);
  EXPECT_THAT(search.err, StartsWith("error: search " + host + ": "));
  RunResult browse = qob({"browse", host + "/team"});
  EXPECT_NE(browse.code, 0);
  EXPECT_THAT(browse.err, StartsWith("error: browse " + host + "/team: "));
  for (const RunResult& r : {search, browse}) {
    EXPECT_THAT(r.err, HasSubstr("connection refused"));
    EXPECT_THAT(r.err, Not(HasSubstr("catalog;")));
  }
}

// A signed package copied with its attestation to another repository
// installs from the copy through the trust gate on the copied signature.
TEST_F(RegistryCmdsTest, CopiedSignatureAndAttestationsPassTheTrustGate) {
  ASSERT_EQ(Push("acme/tool", "1.0.0").code, 0);
  const std::string src = Ref("acme/tool:1.0.0");
  {
    base::Result<attest::Image> image =
        attest::Open(base::Background(), src, std::nullopt, nullptr);
    ASSERT_TRUE(image) << image.error().message();
    base::Result<attest::Attestation> added =
        image->Add(base::Background(), {.Content = R"({"spdxVersion": "SPDX-2.3", "name": "tool"})",
                                        .PredicateType = "https://spdx.dev/Document"});
    ASSERT_TRUE(added) << added.error().message();
  }
  RunResult cp = qob({"cp", src, Ref("mirror/tool")});
  ASSERT_EQ(cp.code, 0) << cp.err;

  base::Result<attest::Image> copy =
      attest::Open(base::Background(), Ref("mirror/tool:1.0.0"), std::nullopt, nullptr);
  ASSERT_TRUE(copy) << copy.error().message();
  base::Result<std::vector<attest::Attestation>> rows = copy->List(base::Background());
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].PredicateType, "https://spdx.dev/Document");
  EXPECT_EQ((*rows)[0].Subject, DigestOf(src));

  RequireSignatures();
  RunResult install = qob({"install", Ref("mirror/tool:1.0.0")});
  ASSERT_EQ(install.code, 0) << install.err;
  EXPECT_EQ(install.out, "installed acme/tool@1.0.0\n");

  // An unsigned copy is refused: the copy's signature is what passed.
  ASSERT_EQ(Push("acme/bare", "1.0.0", {"--no-sign"}).code, 0);
  ASSERT_EQ(qob({"cp", Ref("acme/bare:1.0.0"), Ref("mirror/bare")}).code, 0);
  EXPECT_EQ(qob({"install", Ref("mirror/bare:1.0.0")}).code, 6);
}

class AuthRegistryCmdsTest : public RegistryCmdsTest {
 protected:
  void SetUp() override { StartAuthenticated(); }
};

// Without a login the registry's refusal is exit 5, and its message names
// the login that mends it.
TEST_F(AuthRegistryCmdsTest, RefusalsAreAuthenticationFailures) {
  const std::string ref = Ref("acme/app:1.0.0");
  const std::string refused =
      registry->host() + " refused the credentials (run \"qob login " + registry->host() + "\"): ";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"tag", ref, "x"},
                                             {"cp", ref, Ref("b/app")},
                                             {"mv", ref, Ref("b/app")},
                                             {"available", ref}}) {
    RunResult r = qob(args);
    EXPECT_EQ(r.code, 5) << testing::PrintToString(args) << r.err;
    EXPECT_THAT(r.err, HasSubstr(refused)) << testing::PrintToString(args);
  }
  RunResult search = qob({"search", registry->host()});
  EXPECT_EQ(search.code, 5) << search.err;
  EXPECT_THAT(search.err, StartsWith("error: search " + registry->host() + ": " + refused));
}

}  // namespace
}  // namespace qob::tests::e2e
