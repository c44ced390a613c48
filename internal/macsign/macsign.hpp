#pragma once

// The macOS re-signer. An executable signed only ad hoc is identified by its
// own hash, so every new version of a program looks like a new program to
// macOS, which then asks again for privacy permissions. With a local
// code-signing identity configured, the installation manager re-signs every
// Mach-O file of a freshly installed version with that identity and a
// stable identifier, so that versions of one program keep one identity.
//
// The work is done by the system's tools "/usr/bin/codesign" and
// "/usr/bin/security", run as child programs through a Runner (tests give a
// fake one). A keychain password is handed to the keychain tool on its
// standard input, never in an argument list. Every failure is returned to
// the caller, who keeps the installation and warns: the files keep their
// ad-hoc signature. A failed attempt leaves a file as it was; a signed copy
// replaces it in one rename.
//
// A Signer is immutable after New and may be shared between threads; the
// tools it runs are tied to the caller's context.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/partial.hpp"

namespace qob::macsign {

// The programs run, at fixed absolute paths.
inline constexpr const char* kSecurity = "/usr/bin/security";
inline constexpr const char* kCodesign = "/usr/bin/codesign";

// What is put in front of a file's base name to form its identifier when
// the settings give no prefix.
inline constexpr const char* kDefaultIdentifierPrefix = "local.zorvik.";

// The re-signing settings (the settings' macos_codesign section, with a
// leading "~/" of paths already expanded).
struct Config {
  std::string Identity{};              // SHA-1 of the certificate, 40 hex digits; empty: off
  std::string Keychain{};              // keychain to unlock and search; empty: the defaults
  std::string KeychainPasswordFile{};  // that keychain's password; empty: already unlocked
  std::string IdentifierPrefix{};      // empty: kDefaultIdentifierPrefix

  // The first problem: "identity must be the certificate's SHA-1 (40 hex
  // digits), got %q", "keychain_password_file needs keychain",
  // "identifier_prefix %q must not contain spaces or quotes". An empty
  // identity is valid and nothing else is checked.
  base::Error Validate() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// What one run of a program gave: its standard output and standard error
// combined, and the run's error (a start failure or a non-zero exit).
struct RunResult {
  std::string Output{};
  base::Error Err{};
};

// Runs program with args; input, when present, is its standard input,
// otherwise it has none.
using Runner = std::function<RunResult(const base::Context& ctx, const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::optional<std::string>& input)>;

// The default Runner: starts the program directly with this process's
// environment, killed when ctx ends, and waits for it.
RunResult execRunner(const base::Context& ctx, const std::string& program,
                     const std::vector<std::string>& args, const std::optional<std::string>& input);

// The paths of one SignFiles call, in the order given.
struct Result {
  std::vector<std::string> Signed{};  // signed now
  std::vector<std::string> Kept{};    // already carried the wanted signature
};

class Signer {
 public:
  // A signer that signs nothing.
  Signer() = default;

  // Whether an identity is set (an empty one signs nothing).
  bool Enabled() const { return !cfg_.Identity.empty(); }

  // The settings as used: identity in upper case, prefix defaulted.
  const Config& config() const { return cfg_; }

  // Re-signs the Mach-O regular files among paths (symbolic links and
  // other files are passed over; paths that cannot be looked up are
  // skipped). Without an identity or without candidates no program runs.
  // The keychain is unlocked first (its failure stops everything); then
  // each candidate is kept when it already carries the identifier and the
  // identity, else signed. One file's failure ("<path>: <cause>") does not
  // stop the others; the failures are returned joined, one line each.
  base::Partial<Result> SignFiles(const base::Context& ctx,
                                  const std::vector<std::string>& paths) const;

 private:
  friend Signer New(Config cfg, Runner run);

  base::Error unlock(const base::Context& ctx) const;
  bool signedAlready(const base::Context& ctx, const std::string& file,
                     const std::string& identifier) const;
  base::Error signOne(const base::Context& ctx, const std::string& file,
                      const std::string& identifier) const;

  Config cfg_;  // the settings as used
  Runner run_;  // how programs are run
};

// A signer over cfg (not validated here: the command layer validates the
// settings first), with run, or execRunner when run is null.
Signer New(Config cfg, Runner run = nullptr);

// True when the file at path starts like a Mach-O file: a thin file of
// either byte order, 32 or 64 bit, or a universal file of 1 to 19
// architectures. False when it cannot be read or is shorter than 8 bytes.
bool IsMachO(const std::string& path);

}  // namespace qob::macsign
