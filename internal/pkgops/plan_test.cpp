/*
 * Pins the plan model's text forms and rules: exact JSON, what moves a fingerprint, when a plan is
 * empty or executable, how references split, and which exit code an error ends with. Most tests
 * run a table of inputs and expected values through one function and name the failing case in the
 * output. JSON is compared as whole strings, so member order and omitted members are checked along
 * with the values. Everything is built in memory from literals; no registry is asked.
 */
#include "internal/pkgops/plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/hash.hpp"
#include "core/base/json.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/oci/errors.hpp"
#include "internal/pkgops/internal.hpp"

namespace qob::pkgops {
namespace {

// Encodes with the same option FingerprintOf uses, so the text compared here has the form that is
// hashed.
std::string Compact(const base::json::Value& v) {
  return base::json::Encode(v, {.indent = false}).value();
}

// Each request sets only members its kind uses; the bare upgrade shows that false flags and empty
// strings vanish while kind stays.
TEST(PlanModel, RequestJSONPerKind) {
  struct Case {
    Request request;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{.Kind = "install", .Reference = "reg/a:1", .Platform = "linux/arm64/v8", .Trust = true},
       R"({"kind":"install","reference":"reg/a:1","platform":"linux/arm64/v8","trust":true})"},
      {{.Kind = "upgrade", .Name = "acme/tool", .Prune = true},
       R"({"kind":"upgrade","name":"acme/tool","prune":true})"},
      {{.Kind = "upgrade"}, R"({"kind":"upgrade"})"},
      {{.Kind = "apply", .File = "/etc/plan.yaml", .Keep = true},
       R"({"kind":"apply","file":"/etc/plan.yaml","keep":true})"},
      {{.Kind = "setup", .Name = "a", .Force = true, .Trust = true},
       R"({"kind":"setup","name":"a","force":true,"trust":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Compact(ToJSON(c.request)), c.json);
}

TEST(PlanModel, PlanJSONMembersInOrderWithTheirOmitRules) {
  Plan empty{.Request = {.Kind = "upgrade"}};
  // The expected text below takes the fingerprint from the plan itself, so this case checks that
  // it is written and where, not its value. It also shows changes as null rather than missing.
  internal::seal(empty);
  EXPECT_EQ(Compact(ToJSON(empty)),
            R"({"request":{"kind":"upgrade"},"changes":null,"fingerprint":")" + empty.Fingerprint +
                R"("})");

  // Every member is set, so a lost or misplaced one shows up in the comparison. The fingerprint
  // "f" is no real hash: it must come out as stored, not recomputed.
  Plan full{
      .Request = {.Kind = "apply", .File = "p.yaml"},
      .Changes = std::vector<Change>{{.Action = "redeploy",
                                      .Package = "acme/site",
                                      .From = "1.0",
                                      .To = "1.1",
                                      .Target = "/srv/<site>",
                                      .Reference = "reg/acme/site:1.1",
                                      .Digest = "sha256:ab",
                                      .Platform = "linux/amd64",
                                      .Force = true,
                                      .Reason = "r"}},
      .Blockers = {{4, "pinned"}},
      .Notes = {"n"},
      .Unchecked = {"x (/t)"},
      .UncheckedCauses = {{"x (/t)", base::NewError("registry reg: connection refused")}},
      .Setup =
          {{.Package = "a", .Op = "service", .Key = "service:a", .Label = "l", .Action = "create"}},
      .Grants = {{.Namespace = "a", .Capability = "service", .Key = "K"}},
      .Desired = planfile::State{.Name = "default", .Install = std::vector<std::string>{}},
      .Fingerprint = "f"};
  EXPECT_EQ(Compact(ToJSON(full)),
            R"({"request":{"kind":"apply","file":"p.yaml"},)"
            R"("changes":[{"action":"redeploy","package":"acme/site","from":"1.0","to":"1.1",)"
            R"("target":"/srv/\u003csite\u003e","reference":"reg/acme/site:1.1",)"
            R"("digest":"sha256:ab","platform":"linux/amd64","force":true,"reason":"r"}],)"
            R"j("blockers":[{"code":4,"message":"pinned"}],"notes":["n"],"unchecked":["x (/t)"],)j"
            R"j("unchecked_causes":{"x (/t)":"registry reg: connection refused"},)j"
            R"("setup":[{"package":"a","op":"service","key":"service:a","label":"l",)"
            R"("action":"create"}],"grants":[{"namespace":"a","capability":"service","key":"K"}],)"
            R"("desired":{"name":"default","install":[],"deploy":null},"fingerprint":"f"})");
}

TEST(PlanModel, FingerprintCoversWhatThePlanDoesAndNothingElse) {
  // Has one change with few members set, so the edits below can fill in, replace or drop something
  // and be compared with this one fingerprint.
  const Plan base{.Request = {.Kind = "install", .Reference = "reg/a"},
                  .Changes = std::vector<Change>{{.Action = "install", .Package = "a", .To = "1"}}};
  const std::string fp = FingerprintOf(base);
  EXPECT_EQ(fp.size(), 24u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(FingerprintOf(base), fp) << "made twice, the same";

  // Changes only members that must not count. The stale fingerprint matters most: if the old value
  // were hashed, computing it again on a sealed plan would give another result.
  Plan same = base;
  same.Notes = {"another note"};
  same.Unchecked = {"b"};
  same.Desired = planfile::State{.Name = "x"};
  same.Fingerprint = "stale";
  EXPECT_EQ(FingerprintOf(same), fp);

  // One edit for each part that counts: request, changes, blockers, setup and grants. Dropping the
  // list and clearing it are separate edits, because null and [] must each differ from the base.
  std::vector<std::function<void(Plan&)>> changes = {
      [](Plan& p) { p.Request.Trust = true; },
      [](Plan& p) { p.Changes->at(0).To = "2"; },
      [](Plan& p) { p.Changes->at(0).Digest = "sha256:00"; },
      [](Plan& p) { p.Changes.reset(); },
      [](Plan& p) { p.Changes->clear(); },
      [](Plan& p) {
        p.Blockers.push_back({4, "x"});
      },
      [](Plan& p) { p.Setup.push_back({.Package = "a", .Action = "create"}); },
      [](Plan& p) { p.Grants.push_back({.Namespace = "a"}); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy for each edit keeps them independent. On a shared plan, the clear after the
    // reset would reach into an optional that no longer holds a list.
    Plan p = base;
    changes[i](p);
    EXPECT_NE(FingerprintOf(p), fp) << "change " << i;
  }
}

TEST(PlanModel, FingerprintIsSHA256OfTheCompactFiveMembers) {
  // No changes and no blockers are null in the input; empty setup and
  // grants are left out.
  const Plan p{.Request = {.Kind = "upgrade"}};
  // The input is spelled out by hand, so key names, their capitals, their order and the lack of
  // spaces are all fixed. A change in any of them would make fingerprints recorded earlier stop
  // matching.
  EXPECT_EQ(FingerprintOf(p),
            base::SHA256Hex(R"({"Request":{"kind":"upgrade"},"Changes":null,"Blockers":null})")
                .substr(0, 24));
}

TEST(PlanModel, EmptyAndExecutable) {
  // This plan is built up step by step, and each expectation relies on what the lines before it
  // set.
  Plan p{.Request = {.Kind = "upgrade"}};
  EXPECT_TRUE(p.Empty());
  EXPECT_TRUE(p.Executable());
  p.Changes = std::vector<Change>{{.Action = "skip"}, {.Action = "skip"}};
  EXPECT_TRUE(p.Empty());
  // The force flag is still false here, so neither the conflict nor the unchanged entry is pending
  // and the plan stays empty.
  p.Setup = {{.Action = "conflict"}, {.Action = "unchanged"}};
  EXPECT_TRUE(p.Empty()) << "a conflict counts only with force";
  p.Request.Force = true;
  EXPECT_FALSE(p.Empty());
  // With force the conflict counts and the unchanged entry does not, which gives 1.
  EXPECT_EQ(SetupPending(p.Setup, true), 1);
  // Create and remove are pending and blocked is not, so three changes give 2.
  EXPECT_EQ(
      SetupPending({{.Action = "create"}, {.Action = "remove"}, {.Action = "blocked"}}, false), 2);
  // A grant alone is work to do, even with no changes and no setup.
  Plan g{.Grants = {{.Namespace = "a"}}};
  EXPECT_FALSE(g.Empty());
  // One step other than a skip is enough to make the plan not empty.
  Plan c{.Changes = std::vector<Change>{{.Action = "skip"}, {.Action = "use"}}};
  EXPECT_FALSE(c.Empty());
  // Blockers decide only whether the plan can run; they play no part in Empty.
  c.Blockers = {{2, "x"}};
  EXPECT_FALSE(c.Executable());
}

TEST(PlanModel, ResultJSONAndChanged) {
  // The four main counts are written even at 0, while applied and granted appear only when they
  // are not 0, as the next case shows.
  EXPECT_EQ(Compact(ToJSON(Result{.Skipped = 2})),
            R"({"installed":0,"upgraded":0,"removed":0,"skipped":2})");
  EXPECT_EQ(Compact(ToJSON(Result{.Installed = 1, .Applied = 3, .Granted = 1})),
            R"({"installed":1,"upgraded":0,"removed":0,"skipped":0,"applied":3,"granted":1})");
  // Skips are left out of the sum, so five of them still mean nothing changed; a single grant or
  // removal is enough.
  EXPECT_FALSE((Result{.Skipped = 5}).Changed());
  EXPECT_TRUE((Result{.Granted = 1}).Changed());
  EXPECT_TRUE((Result{.Removed = 1}).Changed());
}

TEST(SplitReference, Cases) {
  // 64 hex digits is the length the parser demands of a sha256 digest; the shorter "sha256:ab"
  // below is refused.
  const std::string digest = "sha256:" + std::string(64, '5');
  struct Case {
    std::string ref, repository, tag, digest;
    bool ok;
    std::string pull;  // Pull() when ok
  };
  // The ports and the IPv6 host put colons before the last slash, where they must not be read as
  // the start of a tag. With both a tag and a digest, as in hello:1.0@sha256:..., the tag is
  // dropped and the digest is pulled.
  const std::vector<Case> cases = {
      {"tool", "", "", "", false, ""},
      {"tool:1.0", "", "", "", false, ""},
      {"localhost:5000/team/tool", "localhost:5000/team/tool", "", "", true,
       "localhost:5000/team/tool:latest"},
      {"localhost:5000/team/tool:1.0", "localhost:5000/team/tool", "1.0", "", true,
       "localhost:5000/team/tool:1.0"},
      {"localhost:5000/demo/hello@" + digest, "localhost:5000/demo/hello", "", digest, true,
       "localhost:5000/demo/hello@" + digest},
      {"localhost:5000/demo/hello:1.0@" + digest, "localhost:5000/demo/hello", "", digest, true,
       "localhost:5000/demo/hello@" + digest},
      {"[::1]:5000/demo/hello", "[::1]:5000/demo/hello", "", "", true,
       "[::1]:5000/demo/hello:latest"},
      {"[::1]:5000/demo/hello:2.0", "[::1]:5000/demo/hello", "2.0", "", true,
       "[::1]:5000/demo/hello:2.0"},
      {"[::1]:5000/demo/hello@" + digest, "[::1]:5000/demo/hello", "", digest, true,
       "[::1]:5000/demo/hello@" + digest},
      // What the registry could not be asked for does not split.
      {"reg/tool:a:b", "", "", "", false, ""},
      {"reg/tool:", "", "", "", false, ""},
      {"reg/Tool:1", "", "", "", false, ""},
      {"reg/tool@sha256", "", "", "", false, ""},
      {"reg/tool@sha256:ab", "", "", "", false, ""},
      {"reg/tool@" + digest + "@" + digest, "", "", "", false, ""},
  };
  for (const Case& c : cases) {
    // Fields are checked for refused references too, since a failed split must leave all of them
    // empty.
    const SplitRef s = SplitReference(c.ref);
    EXPECT_EQ(s.Ok, c.ok) << c.ref;
    EXPECT_EQ(s.Repository, c.repository) << c.ref;
    EXPECT_EQ(s.Tag, c.tag) << c.ref;
    EXPECT_EQ(s.Digest, c.digest) << c.ref;
    // Pull has no meaningful result for a reference that did not parse, so it is compared only for
    // good ones.
    if (c.ok) {
      EXPECT_EQ(s.Pull(), c.pull) << c.ref;
    }
    // A refused reference counts as floating too, because its fields are empty; callers have to
    // look at Ok first.
    EXPECT_EQ(s.Floating(), c.tag.empty() && c.digest.empty()) << c.ref;
  }
}

TEST(BlockedByFailedCheck, NamesTheFirstWithItsCausesCode) {
  // Blocked without a failed check, as when a trust grant is awaited. It must not be counted,
  // which shows that the action alone does not decide.
  const setup::Change waits{.Package = "a/grant", .Label = "service \"g\"", .Action = "blocked"};
  // Wraps a not-found error in a further message, so the expected code 3 has to be found through
  // two layers: this one and the one BlockedByFailedCheck adds.
  const setup::Change missing{
      .Package = "a/gone",
      .Label = "service \"m\"",
      .Action = "blocked",
      .failed_check =
          base::Errorf("signature check failed: {}", cliutil::NotFoundf("no such repository"))};
  // The cause carries no code of its own, so the result falls back to 1.
  const setup::Change down{.Package = "a/down",
                           .Label = "service \"d\"",
                           .Action = "blocked",
                           .failed_check = base::NewError("signature check failed: refused")};
  const setup::Change created{.Package = "a/ok", .Label = "service \"c\"", .Action = "create"};
  struct Case {
    std::vector<setup::Change> changes;
    std::string message;  // empty: no error
    int code;
  };
  // The last case holds two failures with different codes. The first in list order, a/gone,
  // supplies both the name and the code 3, while the count says 2.
  const Case cases[] = {
      {{}, "", 0},
      {{waits, created}, "", 0},
      {{waits, down},
       "1 operation(s) blocked by a failed check: a/down service \"d\": signature check failed: "
       "refused",
       1},
      {{created, missing, down},
       "2 operation(s) blocked by a failed check: a/gone service \"m\": signature check failed: "
       "no such repository",
       3},
  };
  for (const Case& c : cases) {
    const base::Error err = BlockedByFailedCheck(c.changes);
    // For the cases without an error this compares the empty message, so an unexpected error fails
    // here as well.
    EXPECT_EQ(err.message(), c.message);
    if (err) {
      EXPECT_EQ(cliutil::ExitCode(err), c.code) << c.message;
    }
  }
}

// The exit code comes from the registry's answer, never from the words of
// a message: a repository or tag that spells a status is no refusal, and
// the message stays as it was.
TEST(ClassifyError, CodesFromTheAnswerNotFromTheMessage) {
  // No error must stay no error; wrapping it would turn success into a failure.
  EXPECT_FALSE(ClassifyError({}));
  struct Case {
    std::string name;
    base::Error err;
    int code;
  };
  // The 401 and 403 cases are built as registry responses and get 5. The later ones carry the same
  // numbers or words only as text and must stay at 1. The last two already have codes, 6 and 4,
  // which must survive even though their text contains 403.
  const Case cases[] = {
      {"not found", base::Errorf("fetch reg/a:1: {}", oci::ErrNotFound), 3},
      {"401", base::Errorf("pull: {}", oci::NewResponseError("GET", "https://r/v2/", 401, "")), 5},
      {"403", oci::NewResponseError("GET", "https://r/v2/x/tags/list", 403, ""), 5},
      {"connection refused", base::NewError("connect: connection refused"), 1},
      {"repository named authentication",
       base::NewError("pull 127.0.0.1:5000/acme/authentication:1.0: connection refused"), 1},
      {"repository named http-401-page",
       base::NewError("pull 127.0.0.1:5000/acme/http-401-page:1.0: connection refused"), 1},
      {"tag 403", base::NewError("pull r/acme/tool:403: connection refused"), 1},
      {"words of a refusal", base::NewError("GET x: response status code 401: unauthorized"), 1},
      {"UNAUTHORIZED", base::NewError("AUTHENTICATION required, UNAUTHORIZED"), 1},
      // A code already given stays, whatever the text says.
      {"trust refusal",
       cliutil::Codedf(cliutil::Kind::kTrust, "refusing: signed with EFC91D8403B52E7F"), 6},
      {"held", cliutil::Codedf(cliutil::Kind::kConflict, "held, 403"), 4},
  };
  for (const Case& c : cases) {
    base::Error got = ClassifyError(c.err);
    EXPECT_EQ(cliutil::ExitCode(got), c.code) << c.name;
    // Adding a code must not reword the error, so the message is compared with that of the input.
    EXPECT_EQ(got.message(), c.err.message()) << c.name;
  }
}

}  // namespace
}  // namespace qob::pkgops
