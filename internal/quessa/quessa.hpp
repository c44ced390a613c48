#pragma once

// The client of the secret-store program quessa. Secrets are named by
// "secret://<name>" references; the program is run directly (never through
// a shell) with an explicit argument vector, values pass only through its
// standard input and output (never its command line, a command text or an
// error), and its exit status tells the outcome: 0 success, 1 no such
// secret (ErrNotFound), anything else a failure explained on its standard
// error. KeyStore makes the program the key store of the auto-sign keys.
//
// Client is a plain value without state; each call starts and waits for
// its own child, so concurrent calls are independent.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/trust/keys.hpp"

namespace qob::quessa {

// The prefix of a secret reference.
inline constexpr std::string_view kReferencePrefix = "secret://";

// The program exited with status 1: the secret does not exist. Returned
// unwrapped.
inline const base::Error ErrNotFound = base::Sentinel("quessa: secret not found");

// The payload of a failed run, found with base::As<quessa::Error>.
struct Error {
  std::string Command;  // "quessa " and the argument vector, for messages
  int ExitCode = -1;    // the child's exit code; -1 when it did not start or exit normally
  std::string Stderr;   // the child's standard error, trimmed
  base::Error Err;      // the underlying error

  // The text: "<command>: <message>" when ExitCode < 0, else
  // "<command>: exit code <n>: <message>", the message being Stderr or,
  // when that is empty, the text of Err.
  std::string Message() const;
  // The underlying error.
  const base::Error& Unwrap() const { return Err; }
};

// True when text begins with "secret://" (case-sensitive).
bool IsReference(std::string_view text);

// The secret name of a reference. Fails with "%q is not a secret://
// reference" without the prefix, and "invalid secret reference %q" for a
// name that is empty, begins or ends with "/", begins with "-" (the program
// would read it as an option), or holds a blank, tab, carriage return or
// line feed.
base::Result<std::string> ParseReference(std::string_view text);

// How to reach the program.
struct Client {
  std::string Bin{};         // the program; empty means "quessa" on the search path
  std::string ConfigPath{};  // passed as "--config <path>" first when not empty

  // The value stored under name, exactly as the program prints it.
  base::Result<std::string> Get(const base::Context& ctx, const std::string& name) const;

  // Stores value under name with an optional type and metadata.
  base::Error Put(const base::Context& ctx, const std::string& name, std::string_view value,
                  const std::string& type,
                  const std::map<std::string, std::string>& metadata) const;

 private:
  // Runs the program with args (after the optional --config), feeding
  // input on standard input when there is some; the standard output.
  base::Result<std::string> run(const base::Context& ctx, std::optional<std::string_view> input,
                                const std::vector<std::string>& args) const;
};

// The program as the store of auto-sign keys.
struct KeyStore : trust::KeyStore {
  quessa::Client Client{};

  explicit KeyStore(quessa::Client client = {}) : Client(std::move(client)) {}

  // The key, or none when the program has no such secret.
  base::Result<std::optional<std::string>> GetKey(const base::Context& ctx,
                                                  const std::string& name) override;
  // Stores the key with the type "minisign-private-key".
  base::Error PutKey(const base::Context& ctx, const std::string& name, std::string_view data,
                     const std::map<std::string, std::string>& metadata) override;
};

}  // namespace qob::quessa
