// qob serve and qob serve token: the web UI and JSON API server of the
// current store scope, and its access token.

#include <memory>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/globals.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/base/mutex.hpp"
#include "core/base/signals.hpp"
#include "core/version/version.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/pkgops/ops.hpp"
#include "internal/serve/auth.hpp"
#include "internal/serve/server.hpp"
#include "internal/store/home.hpp"
#include "internal/version/version.hpp"

namespace qob::cmd::qob {
namespace {

// Runs the web server for the current store scope, or prints or replaces the token that grants
// access to it. Both paths get their directory from serveStateDir, so the token command and the
// server work on the same state. CmdServe first hands a leading "token" to CmdServeToken;
// otherwise it parses flags straight into a serve::Config, refuses root, fills in the remaining
// fields and gives the config to the server. Its result is whatever the server's Run returns.
constexpr std::string_view kServeUsage =
    "usage: qob serve [--listen host:port] [options] | qob serve token [--rotate] [--url base-url]";
constexpr std::string_view kTokenUsage = "usage: qob serve token [--rotate] [--url base-url]";

// Appends "/serve" to the state home, so "/x/state" gives "/x/state/serve". It only builds the
// path and creates nothing itself; an error from StateHome is passed on unchanged.
base::Result<std::string> serveStateDir() {
  base::Result<std::string> state = store::StateHome();
  if (!state) return state;
  return *state + "/serve";
}

// Expects the arguments after the word "token". Standard output gets exactly one line, the token
// or the login URL, so a script can capture it.
base::Error CmdServeToken(const Args& args) {
  base::flags::FlagSet fs("serve token");
  bool& rotate = fs.Bool("rotate", false,
                         "replace the token (sessions opened with the old token end, also in a "
                         "running qob serve)");
  std::string& url = fs.String("url", "",
                               "print a login URL for this base URL instead "
                               "(http://127.0.0.1:7470/); the token travels in the URL fragment, "
                               "which browsers never send to a server");
  if (base::Error err = ParseFlags(fs, args, kTokenUsage)) return err;
  if (fs.NArg() != 0) return UsageError(std::string(kTokenUsage));
  base::Result<std::string> dir = serveStateDir();
  if (!dir) return dir.error();
  base::Result<std::string> token =
      rotate ? serve::RotateToken(*dir) : serve::LoadOrCreateToken(*dir);
  if (!token) return token.error();
  if (url.empty()) {
    PrintLine(*token);
  } else {
    PrintLine(url + (url.ends_with('/') ? "" : "/") + "#token=" + *token);
  }
  return {};
}

}  // namespace

base::Error CmdServe(const base::Context& ctx, const Args& args) {
  // This has to come before flag parsing, because --rotate and --url are not flags of serve
  // itself. The word counts only as the first argument; left over later as a positional argument,
  // it ends in the usage error below.
  if (!args.empty() && args[0] == "token") return CmdServeToken(Args(args.begin() + 1, args.end()));
  base::flags::FlagSet fs("serve");
  serve::Config config;
  fs.StringVar(config.Listen, "listen", "127.0.0.1:7470",
               "host:port to listen on; anything but a loopback address needs "
               "--tls-cert/--tls-key or --insecure-http");
  fs.StringVar(config.BasePath, "base-path", "/",
               "URL path the UI is served under (for a reverse proxy forwarding a sub-path)");
  fs.StringVar(config.PublicURL, "public-url", "",
               "URL browsers use to reach the UI when it is not the listen address (a reverse "
               "proxy)");
  // Collects the repeated flag; the values reach config.AllowedHosts only after parsing.
  StringList allowed;
  fs.Var(allowed, "allowed-host",
         "additional host name requests may use (repeatable; IP addresses and localhost always "
         "work, other names only when listed or named by --public-url)");
  fs.StringVar(config.TLSCert, "tls-cert", "", "serve HTTPS with this certificate (PEM)");
  fs.StringVar(config.TLSKey, "tls-key", "", "private key for --tls-cert (PEM)");
  fs.BoolVar(config.InsecureHTTP, "insecure-http", false,
             "allow plain HTTP on a non-loopback address (only behind a TLS-terminating proxy on "
             "a trusted network)");
  bool& allow_root = fs.Bool("allow-root", false,
                             "run even as root (needed only to manage the --system store on Unix)");
  base::Duration& shutdown = fs.Duration("shutdown-timeout", std::chrono::minutes(2),
                                         "how long stopping waits for a running job");
  if (base::Error err = ParseFlags(fs, args, kServeUsage)) return err;
  if (fs.NArg() != 0) return UsageError(std::string(kServeUsage));
  // The effective user id is tested, so a process raised to root by sudo counts as root too. The
  // test comes after parsing because it needs --allow-root, and before the state directory or the
  // store is opened.
  if (::geteuid() == 0 && !allow_root) {
    return UsageError(
        "qob serve does not run as root by default: run it as the user whose packages it "
        "manages (for the --system store, see \"qob manual serve\" and --allow-root)");
  }
  base::Result<std::string> dir = serveStateDir();
  if (!dir) return dir.error();
  base::Result<pkgops::Ops> ops = pkgops::Ops::ForCurrentScope();
  if (!ops) return ops.error();
  version::Info v = version::Get();
  config.AllowedHosts = allowed.values;
  config.StateDir = *dir;
  config.Scope = store::SystemScope() ? "system" : "user";
  config.Version = fmt::format("{} ({}, built {})", v.Version, v.Commit, v.BuildDate);
  config.BuildInfo = core::version::Short(
      {.Program = "qob", .Version = v.Version, .Commit = v.Commit, .BuildDate = v.BuildDate});
  config.ShutdownTimeout = shutdown;
  // The opened Ops moves into shared ownership with the backend, so the local ops must not be used
  // after this statement.
  auto backend = std::make_shared<serve::StoreBackend>(
      std::make_shared<pkgops::Ops>(std::move(*ops)), Globals().config, Globals().config_path,
      store::SystemScope());
  // Run gets its context from this object, so it has to stay in scope until Run returns.
  base::SignalContext signals(ctx);
  // The job worker and the request threads log side by side.
  auto log = [mu = std::make_shared<base::Mutex>()](const std::string& line) {
    // The lock covers both the write and the flush, so lines from two threads cannot mix. The
    // mutex sits behind a shared_ptr, which keeps the lambda copyable and makes its copies share
    // one lock.
    base::MutexLock lock(*mu);
    PrintErr(line);
    (void)Stderr().Flush();
  };
  // config is moved away here, so every field must be set before this line.
  auto server = serve::Server::New(backend, log, std::move(config));
  // A server that cannot be built from these options is reported as a usage error, while errors
  // from Run below keep their own kind.
  if (!server) return cliutil::Coded(cliutil::Kind::kUsage, server.error());
  return (*server)->Run(signals.ctx());
}

}  // namespace qob::cmd::qob
