// qob docker-config: the registries and credentials that a container tool
// already knows, listed and imported (logged in, recorded in the settings,
// added as registry contexts). No password or token is ever printed.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/globals.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/base/fs.hpp"
#include "core/base/quote.hpp"
#include "internal/config/config.hpp"
#include "internal/creds/creds.hpp"
#include "internal/dockerconfig/dockerconfig.hpp"
#include "internal/regaddr/regaddr.hpp"
#include "internal/source/source.hpp"
#include "internal/store/home.hpp"

namespace qob::cmd::qob {
namespace {

// The entries of Docker's config.json; none when the file does not exist.
base::Result<std::vector<dockerconfig::Entry>> dockerConfigEntries() {
  // Only the "does not exist" error becomes an empty list. Other errors go to the caller
  // unchanged, so that a file which cannot be read is not mistaken for one without registries.
  base::Result<std::vector<dockerconfig::Entry>> entries = dockerconfig::List();
  if (!entries && base::fs::IsNotExist(entries.error())) {
    return std::vector<dockerconfig::Entry>{};
  }
  return entries;
}

// Parses the options of a subcommand that takes no positional argument.
base::Error parseNoArgs(base::flags::FlagSet& fs, const Args& args, const std::string& usage) {
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  if (fs.NArg() != 0) return UsageError(usage);
  return {};
}

// Shows the registry and source of each entry. Unlike the import, it asks for no credential.
base::Error CmdDockerConfigList(const Args& args) {
  base::flags::FlagSet fs("docker-config list");
  bool& json = fs.Bool("json", false, "machine-readable output");
  if (base::Error err = parseNoArgs(fs, args, "usage: qob docker-config list [--json]")) {
    return err;
  }
  base::Result<std::vector<dockerconfig::Entry>> entries = dockerConfigEntries();
  if (!entries) return entries.error();
  // Handled before the empty case, so that JSON output stays an array even when there is nothing
  // to list.
  if (json) {
    base::json::Value list = base::json::Value::array();
    for (const dockerconfig::Entry& e : *entries) list.push_back(dockerconfig::ToJSON(e));
    return PrintJSON(list);
  }
  if (entries->empty()) {
    PrintLine("no registries found in Docker's config.json");
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const dockerconfig::Entry& e : *entries) rows.push_back({e.registry, e.source});
  return PrintTable({"REGISTRY", "SOURCE"}, rows);
}

// Reports the credential helpers that dockerconfig finds, as a JSON array of names or as an
// indented list. Finding none is not an error.
base::Error CmdDockerConfigHelpers(const Args& args) {
  base::flags::FlagSet fs("docker-config helpers");
  bool& json = fs.Bool("json", false, "machine-readable output");
  if (base::Error err = parseNoArgs(fs, args, "usage: qob docker-config helpers [--json]")) {
    return err;
  }
  const std::vector<std::string> helpers = dockerconfig::AvailableHelpers();
  if (json) {
    base::json::Value list = base::json::Value::array();
    for (const std::string& h : helpers) list.push_back(h);
    return PrintJSON(list);
  }
  if (helpers.empty()) {
    PrintLine("no docker-credential-* helper binaries found on PATH");
    return {};
  }
  // The lines keep the order of AvailableHelpers, which the heading presents as the fallback
  // order, so the list must not be sorted here.
  std::string text = "credential helpers found on PATH, in fallback order:\n";
  for (const std::string& h : helpers) text += AsLine("  " + h);
  PrintOut(text);
  return {};
}

// Logs in to the entry's registry with the credential Docker holds for it;
// the settings entry to record, or nullopt after the "skipped" line.
std::optional<config::Registry> importEntry(const base::Context& ctx, const dockerconfig::Entry& e,
                                            const std::string& helper, bool insecure_store) {
  // Prints the reason and returns nullopt, which becomes importEntry's own result. A failure thus
  // ends the import of this registry only, and the caller's loop goes on with the next.
  auto skipped = [&](const std::string& why) {
    PrintLine(fmt::format("skipped {}: {}", e.registry, why));
    return std::nullopt;
  };
  // The lookup uses the registry as Docker spells it, since that is the spelling its entry is
  // stored under. The normalized name is used only from the login on.
  base::Result<creds::Credential> cred = dockerconfig::Credential(ctx, e.registry, helper);
  if (!cred) return skipped(cred.error().message());
  // Skipped only if both parts are empty. A password without a user name still goes on to the
  // login.
  if (cred->username.empty() && cred->password.empty()) return skipped("no credential returned");
  const std::string name = regaddr::Normalize(e.registry);
  // The login must succeed before the settings entry is built, so that a credential which fails
  // here is never recorded.
  if (base::Error err = creds::Login(ctx, name, cred->username, cred->password, insecure_store)) {
    return skipped(err.message());
  }
  PrintLine("imported " + name);
  // The password goes into the settings file only where the user allowed a
  // plaintext store.
  return config::Registry{.Name = name,
                          .Registry = name,
                          .Username = cred->username,
                          .Password = insecure_store ? cred->password : ""};
}

// Works in three stages: log in to each selected registry, record the successful ones in the
// settings file, then add them as registry contexts. Nothing is rolled back, so an error while
// writing the settings leaves the logins in place.
base::Error CmdDockerConfigImport(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("docker-config import");
  // The default is the value from the settings, or false when they have none, so a configured
  // insecure store also applies without the flag.
  bool& insecure_store =
      fs.Bool("insecure-store", Globals().config.InsecureStore.value_or(false),
              "allow a local credentials file when no system keychain is available");
  std::string& helper = fs.String("helper", "",
                                  "force one credential helper (osxkeychain, secretservice, "
                                  "wincred, pass, ...) instead of auto-detecting");
  if (base::Error err = ParseFlags(
          fs, args,
          "usage: qob docker-config import [--insecure-store] [--helper name] [registry]...")) {
    return err;
  }
  base::Result<std::vector<dockerconfig::Entry>> entries = dockerConfigEntries();
  if (!entries) return entries.error();
  if (fs.NArg() > 0) {
    const std::vector<std::string>& wanted = fs.Args();
    // Arguments must equal the registry as "docker-config list" prints it, because they are not
    // normalized before the comparison. If no entry is left, the command ends below with "nothing
    // to import".
    std::erase_if(*entries, [&](const dockerconfig::Entry& e) {
      return std::find(wanted.begin(), wanted.end(), e.registry) == wanted.end();
    });
  }
  if (entries->empty()) {
    PrintLine("nothing to import");
    return {};
  }

  std::vector<config::Registry> imported;
  for (const dockerconfig::Entry& e : *entries) {
    if (std::optional<config::Registry> r = importEntry(ctx, e, helper, insecure_store)) {
      imported.push_back(std::move(*r));
    }
  }
  // Each entry was skipped and has printed its reason. Returning here keeps an empty list away
  // from AddRegistries and leaves the settings alone.
  if (imported.empty()) {
    PrintLine("no registries imported");
    return {};
  }

  base::Result<std::string> settings = config::AddRegistries(imported);
  if (!settings) return settings.error();
  // The plaintext note uses the same flag that decided in importEntry whether the password was
  // filled in. The word is built from its stem: 1 gives "entry", 2 gives "entries".
  PrintLine(fmt::format(
      "recorded {} registry entr{}{} in {}", imported.size(), imported.size() == 1 ? "y" : "ies",
      insecure_store ? " (including username/password in plaintext)" : "", *settings));

  // The home is needed only for the contexts, so it is looked up after the settings have been
  // written.
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  std::vector<source::NamedRegistry> named;
  for (const config::Registry& r : imported) named.push_back({r.Name, r.Registry});
  source::SyncResult synced = source::SyncFromRegistries(*home, named);
  std::string text;
  for (const std::string& name : synced.Added) {
    text += AsLine("added registry " + name + " (see \"qob registry list\"/\"qob registry use\")");
  }
  // Printed before the sync error is returned, so that registries added ahead of a failure are
  // still shown.
  PrintOut(text);
  return synced.Err;
}

}  // namespace

// Picks the subcommand by the first word. Only the import gets the context, because it alone
// fetches credentials and logs in.
base::Error CmdDockerConfig(const base::Context& ctx, const Args& args) {
  if (args.empty()) return UsageError("usage: qob docker-config <list|import|helpers> ...");
  const std::string& word = args[0];
  // Leaves out the subcommand word, so that it does not count as a positional argument in the
  // subcommand's own flag set.
  const Args rest(args.begin() + 1, args.end());
  if (word == "list") return CmdDockerConfigList(rest);
  if (word == "helpers") return CmdDockerConfigHelpers(rest);
  if (word == "import") return CmdDockerConfigImport(ctx, rest);
  return UsageError(fmt::format("unknown docker-config command {}", base::Quote(word)));
}

}  // namespace qob::cmd::qob
