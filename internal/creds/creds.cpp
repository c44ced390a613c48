/*
 * Decides which credential a registry gets and checks, stores and removes the ones a user logs in
 * with. Login proves a credential by a ping before it opens the store; Logout and Stored open the
 * same file through two views, one for its auths entries and one for its helpers. Each operation
 * works under the normalised address, and Stored goes on to the host as given and then to Docker's
 * file. The extra CA path is the one piece of state shared between calls, and it must be set
 * before the first login.
 */
#include "internal/creds/creds.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/root.hpp"
#include "core/paths/resolver.hpp"
#include "internal/creds/store.hpp"
#include "internal/oci/refused.hpp"
#include "internal/oci/registry.hpp"
#include "internal/regaddr/regaddr.hpp"
#include "internal/store/home.hpp"

namespace qob::creds {

namespace {

using View = StoreOptions::View;

// Calls the cancel function of a child context on every way out.
class CancelOnExit {
 public:
  explicit CancelOnExit(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  // Runs unconditionally, so the guard must be given a function that can be called.
  ~CancelOnExit() { cancel_(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  base::CancelFunc cancel_;
};

// True when child ended by its own deadline while parent is still live.
bool OwnDeadlinePassed(const base::Context& child, const base::Context& parent) {
  // A child also ends when its parent does, so its own error is not enough to blame its limit.
  // With a caller's limit of 300ms and a child limit of 10s, the caller's runs out first and the
  // result is false.
  return child.Err() == base::ErrDeadlineExceeded && !parent.Err();
}

// Makes an unset variable and an empty one the same to every caller here.
std::string Env(std::string_view name) { return base::exec::Getenv(name).value_or(""); }

// The login check's extra roots; written before the first login, then only
// read.
std::string extraCAFile;

}  // namespace

void SetExtraCAFile(std::string path) { extraCAFile = std::move(path); }

std::string Normalize(std::string_view registry) { return regaddr::Normalize(registry); }

base::Result<std::string> CredentialsPath(const Options& options) {
  std::string home = options.data_home;
  if (home.empty()) {
    base::Result<std::string> resolved = store::Home();
    if (!resolved) return std::unexpected(resolved.error());
    home = std::move(*resolved);
  }
  struct stat st;
  // The check comes first so that an existing directory is left alone, mode included. Lookups pass
  // through here too, so even a read can create the data home.
  if (::stat(home.c_str(), &st) != 0) {
    base::Result<base::fs::Root> made = base::fs::Root::Create(home, 0700);
    if (!made) return std::unexpected(made.error());
  }
  return base::path::Join({home, kCredentialsFile});
}

base::Result<std::string> DockerConfigPath() {
  // The variable names a directory, not the file itself. When it is set, HOME is not consulted and
  // may be missing.
  if (std::string dir = Env("DOCKER_CONFIG"); !dir.empty()) {
    return base::path::Join({dir, "config.json"});
  }
  std::string home = Env("HOME");
  if (home.empty()) return std::unexpected(core::paths::ErrNoHomeDirectory);
  return base::path::Join({home, ".docker", "config.json"});
}

base::Error Login(const base::Context& ctx, std::string_view registry, std::string_view username,
                  std::string_view password, bool allow_plaintext, const Options& options) {
  const std::string host = Normalize(registry);
  // Tested after normalising, so a registry of blanks counts as missing. Nothing has touched the
  // network or the disk yet.
  if (host.empty() || username.empty() || password.empty()) {
    return base::Errorf("registry, username, and password are required");
  }
  const Credential cred{.username = std::string(username), .password = std::string(password)};

  base::Result<oci::Registry> reg = oci::Registry::New(host);
  if (!reg) return reg.error();
  reg->set_plain_http(regaddr::PlainHTTP(host));
  const oci::ClientOptions client_options{
      .credential = [cred](const base::Context&, const std::string&) -> base::Result<Credential> {
        return cred;
      },
      .ca_file = extraCAFile};
  base::Result<std::shared_ptr<oci::Client>> client = oci::Client::New(client_options);
  // An extra CA file without certificates already fails here, before any request is sent.
  if (!client) return client.error();
  reg->set_client(std::move(*client));

  {
    // The block ends the child context before the store is used, so a slow native helper is bound
    // by the caller's context and not by what is left of the ping timeout.
    auto [ping_ctx, cancel] = base::WithTimeout(ctx, options.ping_timeout);
    CancelOnExit release(cancel);
    if (base::Error err = reg->Ping(ping_ctx)) {
      // Has to precede the other cases, or a silent registry would be reported as failed
      // authentication.
      if (OwnDeadlinePassed(ping_ctx, ctx)) {
        return base::Errorf("registry {} not reachable within {}", host,
                            base::FormatDuration(options.ping_timeout));
      }
      // The login is the check itself: its refusal needs no advice to log in.
      if (std::optional<std::string> answer = oci::RefusedAnswer(err)) {
        // The text is shortened to the registry's answer, but err stays attached as the cause so
        // that callers can still recognise an unauthorized response.
        return base::NewError("authentication failed: " + *answer, {err});
      }
      return base::Errorf("authentication failed: {}", err);
    }
  }

  base::Result<std::string> path = CredentialsPath(options);
  if (!path) return path.error();
  // Opened after the ping, so a refused credential leaves no trace. The view decides where Put may
  // write, and a default helper is looked for only when plaintext is not allowed.
  base::Result<Store> store =
      Store::Open(*path, {.view = allow_plaintext ? View::kPlaintext : View::kHelper,
                          .detect_default_helper = !allow_plaintext,
                          .default_helper = options.default_helper});
  if (!store) return store.error();
  if (base::Error err = store->Put(ctx, host, cred)) {
    return base::Errorf("store credentials: {}", err);
  }
  return {};
}

base::Error Logout(const base::Context& ctx, std::string_view registry, const Options& options) {
  const std::string host = Normalize(registry);
  base::Result<std::string> path = CredentialsPath(options);
  if (!path) return path.error();
  // Both views are opened before either delete, so a file that cannot be decoded stops the logout
  // with nothing removed.
  base::Result<Store> plaintext = Store::Open(*path, {.view = View::kPlaintext});
  if (!plaintext) return plaintext.error();
  base::Result<Store> helper = Store::Open(*path, {.view = View::kHelper});
  if (!helper) return helper.error();

  // Both deletes run before either error is examined; a failing helper thus cannot leave the
  // plaintext entry behind, nor the reverse. If both fail, the plaintext error is the one
  // returned.
  base::Error plaintext_err = plaintext->Delete(ctx, host);
  base::Error helper_err = helper->Delete(ctx, host);
  if (plaintext_err) return base::Errorf("delete credentials: {}", plaintext_err);
  if (helper_err) return base::Errorf("delete credentials: {}", helper_err);
  return {};
}

base::Result<Credential> Stored(const base::Context& ctx, const std::string& host) {
  return Stored(ctx, host, Options{});
}

base::Result<Credential> Stored(const base::Context& ctx, const std::string& host,
                                const Options& options) {
  // 1. The environment pair, for every host.
  const std::string username = Env("ZORVIK_USERNAME");
  const std::string password = Env("ZORVIK_PASSWORD");
  if (!username.empty() && !password.empty()) {
    return Credential{.username = username, .password = password};
  }
  // The complete pair has returned above, so this is true when exactly one is set. Failing beats
  // quietly using another identity than the one the environment was meant to give.
  if (!username.empty() || !password.empty()) {
    return std::unexpected(
        base::Errorf("ZORVIK_USERNAME and ZORVIK_PASSWORD must both be set to authenticate via "
                     "environment variables (only one is set) -- unset both to use the stored "
                     "credential instead"));
  }

  // 2. This program's own file: its auths entries first, then its helpers.
  base::Result<std::string> path = CredentialsPath(options);
  if (!path) return std::unexpected(path.error());
  base::Result<Store> plaintext = Store::Open(*path, {.view = View::kPlaintext});
  if (!plaintext) return std::unexpected(plaintext.error());
  base::Result<Store> helper = Store::Open(*path, {.view = View::kHelper});
  if (!helper) return std::unexpected(helper.error());
  // Stops at the first error as well as at the first credential found. A locked helper therefore
  // fails the lookup instead of turning it into an anonymous one.
  auto lookup = [&](std::string_view server) -> base::Result<Credential> {
    for (Store* store : {&*plaintext, &*helper}) {
      base::Result<Credential> cred = store->Get(ctx, server);
      if (!cred || !cred->Empty()) return cred;
    }
    return Credential{};
  };
  const std::string normalized = Normalize(host);
  base::Result<Credential> own = lookup(normalized);
  // Covers keys written by hand or by other tools: Mixed.Example is first sought in its normalised
  // form, and after a miss exactly as given.
  if (own && own->Empty() && host != normalized) own = lookup(host);
  if (!own || !own->Empty()) return own;

  // 3. Docker's configuration, for the host as given.
  base::Result<std::string> docker_path = DockerConfigPath();
  if (!docker_path) return std::unexpected(docker_path.error());
  // This view also finds plain auths entries in a Docker file that names no helper.
  base::Result<Store> docker = Store::Open(*docker_path, {.view = View::kHelper});
  if (!docker) return std::unexpected(docker.error());
  // The limit covers this one query; helpers named in the program's own file run under the
  // caller's context alone.
  auto [docker_ctx, cancel] = base::WithTimeout(ctx, options.docker_helper_timeout);
  CancelOnExit release(cancel);
  base::Result<Credential> cred = docker->Get(docker_ctx, host);
  if (!cred && OwnDeadlinePassed(docker_ctx, ctx)) {
    return std::unexpected(base::Errorf(
        "the Docker credential helper did not answer for {} within {} (is Docker Desktop "
        "running?)",
        host, base::FormatDuration(options.docker_helper_timeout)));
  }
  return cred;
}

oci::CredentialFunc StoredFunc(Options options) {
  // The options move into the closure, so the function outlives the caller's copy. Each call
  // repeats the whole lookup and sees a login made in the meantime.
  return [options = std::move(options)](const base::Context& ctx, const std::string& host) {
    return Stored(ctx, host, options);
  };
}

}  // namespace qob::creds
