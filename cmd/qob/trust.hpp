#pragma once

// What the subcommands of qob trust share, and what attest reuses: the
// handlers of the subcommand words, the one way a private key is loaded
// from the location a user names, and the readers of key and repository
// arguments. Single-threaded, like the command that calls them.

#include <string>
#include <string_view>

#include "cmd/qob/commands.hpp"
#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/trust/keyid.hpp"
#include "internal/trust/keys.hpp"

namespace qob::cmd::qob {

// qob trust key, qob trust policy, qob trust known-keys: the arguments
// after the subcommand word.
base::Error CmdTrustKey(const base::Context& ctx, const Args& args);
base::Error CmdTrustPolicy(const Args& args);
base::Error CmdTrustKnownKeys(const base::Context& ctx, const Args& args);

// The key pair at location: a "secret://<name>" reference read from the
// secret store (a malformed name is a coded error 2, a missing secret a
// coded error 3), else a private key file (its read error unchanged). An
// encrypted key is decrypted with passphrase.
base::Result<trust::KeyPair> loadSigningKey(const base::Context& ctx, const std::string& location,
                                            std::string_view passphrase);

// The passphrase of a key for --password-stdin: ZORVIK_PASSWORD when set,
// else standard input (the terminal without echo when it is one; an empty
// passphrase is a coded error 2). Empty without the option.
base::Result<std::string> passphraseFor(const base::Context& ctx, bool password_stdin);

// A key argument: the ID, and the key text when the argument was a public
// key file (empty for an ID alone).
struct KeyArgument {
  core::trust::KeyID id;
  std::string text;
};

// Reads arg as a minisign public key file, else as a key ID (1 to 16 hex
// digits); neither is the coded error 2 "%s is neither a public key file
// nor a key id: %v".
base::Result<KeyArgument> keyIDOf(const std::string& arg);

// "<registry>/<repository>" of a repository name or reference, expanded
// through the named registry contexts; a tag or digest is ignored.
base::Result<std::string> repositoryKeyOf(const std::string& ref);

// The key text to bind to an ID named alone: the one the known keys record
// for it when they all record the same key, else empty. Different keys
// under the one ID are the coded error 2 asking for the public key file.
base::Result<std::string> knownKeyForID(const std::string& home, const core::trust::KeyID& id);

// Warns on standard error that no public key is known for id yet.
void warnUnboundKeyID(const core::trust::KeyID& id);

}  // namespace qob::cmd::qob
