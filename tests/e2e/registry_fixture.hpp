#pragma once

// The fixture of the e2e tests that need a registry: docker-registry on
// loopback, a qob run against it, bundles to push, and installs made from
// this process for commands that work on installed versions.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/exec.hpp"
#include "core/base/json.hpp"
#include "internal/ociclient/referrers.hpp"
#include "internal/ociclient/signatures.hpp"
#include "internal/ociclient/test_fixtures.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/files.hpp"
#include "tests/support/registry.hpp"

namespace qob::tests::e2e {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  void Start(const support::Registry::Options& options) {
    base::Result<support::Registry> r = support::Registry::Start(options);
    ASSERT_TRUE(r) << r.error().message();
    registry.emplace(std::move(*r));
  }

  // Starts the registry with basic authentication: user alice, password
  // s3cret.
  void StartAuthenticated() {
    base::exec::Command cmd{.path = "/usr/bin/htpasswd", .args = {"-Bbn", "alice", "s3cret"}};
    base::Result<std::string> out = base::exec::CaptureOutput(base::Background(), cmd);
    ASSERT_TRUE(out) << out.error().message();
    Start({.htpasswd_file = qob.tmp.Put("htpasswd", *out)});
  }

  // The JSON that run printed; a parse failure fails the test.
  static base::json::Value Parse(const RunResult& run) {
    base::json::Value v = base::json::Value::parse(run.out, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << run.out;
    return v;
  }

  // The public key file of the auto-sign key that publishing made (the
  // first one in the data home).
  std::string AutoSignPublicKey() {
    std::string dir = qob.DataHome() + "/signing-keys";
    for (const std::string& name : support::Names(dir)) {
      if (name.ends_with(".pub")) return dir + "/" + name;
    }
    ADD_FAILURE() << "no auto-sign key in " << dir;
    return "";
  }

  // host/<repo>[:tag].
  std::string Ref(const std::string& repo) const { return registry->host() + "/" + repo; }

  // A platform-neutral bundle of name@version with one file, in the work
  // directory under dir.
  std::string Bundle(const std::string& dir, const std::string& name, const std::string& version) {
    std::string path = qob.WorkDir() + "/" + dir;
    support::MakeBundle(path, name, version, {{"share/" + name + "/data.txt", version + "\n"}});
    return path;
  }

  // Pushes a bundle of name@version to host/name:version; the output.
  RunResult Push(const std::string& name, const std::string& version,
                 std::vector<std::string> extra = {}, const RunOptions& opts = {}) {
    std::vector<std::string> args = {"push"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(Ref(name + ":" + version));
    args.push_back(Bundle("bundle-" + version, name, version));
    return qob(args, opts);
  }

  // Hangs the signature documents of from on to as they are: valid
  // documents over another digest, as a hostile registry can serve them.
  static void CopySignatures(const std::string& from, const std::string& to) {
    const base::Context ctx = base::Background();
    const ociclient::CredentialFunc anonymous = ociclient::testing::Anonymous();
    base::Result<ociclient::Resolved> source = ociclient::Resolve(ctx, from, anonymous);
    base::Result<ociclient::Resolved> target = ociclient::Resolve(ctx, to, anonymous);
    ASSERT_TRUE(source && target);
    base::Result<std::vector<oci::Descriptor>> sigs = ociclient::ListReferrers(
        ctx, source->Repository, source->Descriptor, ociclient::kArtifactTypeSignature);
    ASSERT_TRUE(sigs && !sigs->empty());
    for (const oci::Descriptor& d : *sigs) {
      base::Result<std::string> doc = ociclient::FetchReferrerPayload(ctx, source->Repository, d);
      ASSERT_TRUE(doc) << doc.error().message();
      ASSERT_TRUE(ociclient::PushReferrer(ctx, target->Repository, target->Descriptor,
                                          ociclient::kArtifactTypeSignature, *doc));
    }
  }

  void RequireSignatures() {
    qob.tmp.Put("data/trust-policy.json", "{\"require_signatures\": true, \"rules\": null}\n");
  }

  Qob qob;
  std::optional<support::Registry> registry;
};

}  // namespace qob::tests::e2e
