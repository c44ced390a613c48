#pragma once

// A real OCI registry for tests: Debian's docker-registry on a free
// loopback port, with its own storage directory and deletes enabled. It
// has no referrers API, so clients exercise the fallback tag. The registry
// is stopped (SIGTERM, then collected) when the Registry goes away.
// Move-only; not thread-safe, but its address may be used from any thread.

#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qob::tests::support {

class Registry {
 public:
  struct Options {
    // An htpasswd file (bcrypt entries, `htpasswd -Bbn user pass`); empty
    // for a registry without authentication.
    std::string htpasswd_file;
  };

  // Starts a registry and waits until it answers on its port as itself.
  static base::Result<Registry> Start(const Options& options);
  static base::Result<Registry> Start() { return Start(Options{}); }

  Registry(Registry&&) noexcept;
  Registry& operator=(Registry&&) noexcept;
  ~Registry();

  // "127.0.0.1:<port>", the registry host as references name it.
  const std::string& host() const;
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path) const;
  // The file the registry logs to, for messages of failed tests.
  std::string LogFile() const;

 private:
  struct State;
  explicit Registry(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;  // null when moved from
};

}  // namespace qob::tests::support
