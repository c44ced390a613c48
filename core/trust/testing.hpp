#pragma once

// Helpers for the tests of the trust packages (core/trust, internal/trust)
// and of the packages that lay down trust files: the real minisign tool run
// as a child process, keys with chosen IDs turned into verification
// results, and whole-file replaces of the trust files. Header-only, so that
// no library links them; never included by production code.

#include <string>
#include <utility>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/exec.hpp"
#include "core/trust/files.hpp"
#include "core/trust/keyid.hpp"
#include "core/trust/minisign.hpp"
#include "core/trust/signature.hpp"

namespace qob::core::trust {

// Replace the file at path with policy or keys, whatever it held, under
// the trust lock, to lay down a file for a test. A load-change-save built
// on these would lose a change made between the load and the save, so
// they are here and not in files.hpp: production code changes the files
// with ChangePolicy, ChangeKnownKeys or ChangeTrustFiles.
inline base::Error SavePolicy(const std::string& path, const Policy& policy) {
  base::Result<bool> done = ChangePolicy(path, [&](Policy& current) -> base::Result<bool> {
    current = policy;
    return true;
  });
  return done ? base::Error() : done.error();
}

inline base::Error SaveKnownKeys(const std::string& path, const KnownKeys& keys) {
  base::Result<bool> done = ChangeKnownKeys(path, [&](KnownKeys& current) -> base::Result<bool> {
    current = keys;
    return true;
  });
  return done ? base::Error() : done.error();
}

}  // namespace qob::core::trust

namespace qob::core::trust::testing {

// The gate's passkey, for the tests of the decisions that take it.
struct GateKeyMaker {
  static GateKey Make() { return GateKey(); }
};
inline GateKey TestGateKey() { return GateKeyMaker::Make(); }

// What a run of the minisign tool gave.
struct ToolRun {
  bool ok = false;  // exit status 0
  std::string out;  // standard output and standard error, interleaved
  std::string error;
};

// Runs the minisign tool (found on PATH) in dir with args, feeding input on
// standard input (passwords, one per line).
inline ToolRun RunMinisign(const std::string& dir, std::vector<std::string> args,
                           std::string input = "") {
  ToolRun run;
  base::Result<std::string> path = base::exec::LookPath("minisign");
  if (!path) {
    run.error = path.error().message();
    return run;
  }
  base::exec::Command cmd;
  cmd.path = *path;
  cmd.args = std::move(args);
  cmd.dir = dir;
  cmd.env = base::exec::FromParent({"PATH", "HOME", "LANG"});
  cmd.stdin_from = base::exec::Input::Bytes(std::move(input));
  base::Error err = base::exec::CombinedOutput(base::Background(), cmd, &run.out);
  run.ok = !err;
  if (err) run.error = err.message();
  return run;
}

// A key pair with the given ID (the ID is a label: any key may carry any).
inline minisign::PrivateKey KeyWithID(uint64_t id) {
  minisign::PrivateKey key = *minisign::GenerateKey();
  key.ID = id;
  return key;
}

// The minisign public-key text of a private key, with comment line.
inline std::string PublicText(const minisign::PrivateKey& key) {
  return minisign::EncodePublicKey(key.Public());
}

// A valid verification result for a signature by key, as Verify gives it.
inline VerifiedSignature ValidBy(const minisign::PrivateKey& key, std::string signer = "") {
  VerifiedSignature vs;
  vs.Signature.Signer = std::move(signer);
  vs.KeyID = ID(key.Public());
  vs.Key = KeyText(key.Public());
  vs.Fingerprint = Fingerprint(key.Public());
  vs.Valid = true;
  return vs;
}

// An invalid result for key (for instance a signature over another digest).
inline VerifiedSignature InvalidBy(const minisign::PrivateKey& key) {
  VerifiedSignature vs = ValidBy(key);
  vs.Valid = false;
  vs.Error = "signature digest does not match the resolved package digest";
  return vs;
}

// The signature document of digest made with key, as JSON bytes.
inline Signature DocumentFor(const minisign::PrivateKey& key, const std::string& digest,
                             uint16_t algorithm = minisign::EdDSA) {
  Signature doc;
  doc.SchemaVersion = 1;
  doc.Algorithm = "minisign";
  doc.PublicKey = PublicText(key);
  doc.Digest = digest;
  doc.Sig = minisign::EncodeSignature(
      *minisign::Sign(key, digest, "qob package digest: " + digest, "", algorithm));
  doc.SignedAt = base::Time::Unix(1767225600);
  return doc;
}

}  // namespace qob::core::trust::testing
