// qob login and logout: registry credentials.

#include "cmd/qob/commands.hpp"
#include "cmd/qob/globals.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/base/exec.hpp"
#include "internal/creds/creds.hpp"
#include "internal/creds/store.hpp"

namespace qob::cmd::qob {
namespace {

// err, a credential that could not be stored for lack of a system keychain,
// with the two ways on.
base::Error storeHint(const base::Error& err) {
  // Failing to find the path must not hide the original error, so the message then falls back to
  // the bare file name.
  base::Result<std::string> file = creds::CredentialsPath();
  return base::Errorf(
      "{} -- no system keychain is available: name a credential helper as \"credsStore\" in {} "
      "(\"qob docker-config helpers\" lists the installed ones), or log in with "
      "--insecure-store (or set insecure_store: true in your settings) to keep the password in "
      "that file",
      err, file ? *file : std::string("credentials.json"));
}

}  // namespace

base::Error CmdLogin(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("login");
  // The environment supplies only the default, so --username or -u on the command line takes
  // precedence.
  std::string& username = StringFlag(
      fs, "username", "u", base::exec::Getenv("ZORVIK_USERNAME").value_or(""), "registry username");
  bool& password_stdin = fs.Bool("password-stdin", false, "read password from stdin");
  // Starts from the user's setting, or false when that is unset; the flag decides for this one
  // login.
  bool& insecure_store =
      fs.Bool("insecure-store", Globals().config.InsecureStore.value_or(false),
              "allow a local credentials file when no system keychain is available");
  const std::string usage = "usage: qob login -u NAME --password-stdin [<registry>]";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  if (fs.NArg() > 1) return UsageError(usage);
  // Without an argument an empty string is passed, which leaves the choice of registry to
  // ResolveRegistryArg.
  base::Result<std::string> host = ResolveRegistryArg(fs.NArg() == 1 ? fs.Args()[0] : "");
  if (!host) return host.error();
  // Read only after the arguments and the registry have been accepted, so a mistake there is
  // reported before any password is asked for or taken from stdin.
  base::Result<std::string> password = ReadPassword(ctx, password_stdin);
  if (!password) return password.error();
  if (base::Error err = creds::Login(ctx, *host, username, *password, insecure_store)) {
    // Tested before the general classification, because this failure concerns local storage rather
    // than the registry and needs the advice from storeHint.
    if (base::Is(err, creds::ErrPlaintextPutDisabled)) return storeHint(err);
    return ClassifyOCIError(err);
  }
  PrintLine("logged in to " + *host);
  return {};
}

base::Error CmdLogout(const base::Context& ctx, const Args& args) {
  // No flag set is parsed here: the single optional argument is taken directly as the registry.
  if (args.size() > 1) return UsageError("usage: qob logout [<registry>]");
  base::Result<std::string> host = ResolveRegistryArg(args.empty() ? "" : args[0]);
  if (!host) return host.error();
  if (base::Error err = creds::Logout(ctx, *host)) return err;
  PrintLine("logged out from " + *host);
  return {};
}

}  // namespace qob::cmd::qob
