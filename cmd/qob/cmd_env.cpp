// qob env: where qob keeps things, or where an installed package lives.

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/base/quote.hpp"
#include "core/base/strings.hpp"
#include "core/base/unicode.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/links.hpp"
#include "internal/install/profiles.hpp"
#include "internal/store/home.hpp"
#include "internal/store/receipt.hpp"

namespace qob::cmd::qob {
namespace {

using EnvMap = std::map<std::string, std::string>;

// Whether name can be a shell variable: a letter or "_", then letters,
// digits and "_" (ASCII).
bool isShellName(std::string_view name) {
  // Compares character ranges directly, so the result does not depend on the locale as isalpha
  // would.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  // The empty name is ruled out first, since name[0] needs a character. MY_DIR passes, 9DIR fails
  // here and MY-DIR fails in the test below.
  if (name.empty() || !letter(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// value as one word of a POSIX shell: in double quotes as %q writes it when
// the shell reads that back unchanged (no "$", "`" or escape sequence), else
// in single quotes, inside which the shell expands nothing.
std::string shellWord(const std::string& value) {
  const std::string quoted = base::Quote(value);
  // Escapes nothing but backslashes and double quotes, the two escapes that Quote and a shell's
  // double quotes read alike. If Quote needed another one, such as \n for a newline, the two
  // strings differ and the single-quoted form is used.
  std::string plain =
      "\"" + base::ReplaceAll(base::ReplaceAll(value, "\\", "\\\\"), "\"", "\\\"") + "\"";
  // "$" and "`" need a test of their own: Quote leaves them as they are, but a shell expands them
  // inside double quotes. So /opt/x is printed as "/opt/x", and a$b as 'a$b'.
  if (quoted == plain && value.find_first_of("$`") == std::string::npos) return quoted;
  // Nothing can be escaped inside single quotes, so each quote in the value closes the word, adds
  // an escaped quote and opens the word again: it's becomes 'it'\''s'.
  return "'" + base::ReplaceAll(value, "'", "'\\''") + "'";
}

bool isDir(const std::string& path) {
  // stat follows links, so a link to a directory counts as one. A path that is missing or cannot
  // be examined gives false.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Collects qob's own directories. They are not checked for existence here, and an empty profile is
// reported under the default profile's name.
base::Result<EnvMap> qobEnv(const std::string& home, const std::string& profile) {
  base::Result<std::string> cache = store::CacheHome();
  if (!cache) return std::unexpected(cache.error());
  base::Result<std::string> bin = store::BinDir();
  if (!bin) return std::unexpected(bin.error());
  EnvMap env = {{"ZORVIK_DATA", home},
                {"ZORVIK_CACHE", *cache},
                {"ZORVIK_BIN", *bin},
                {"ZORVIK_STORE", store::StoreDir(home)},
                {"ZORVIK_PROFILE", profile.empty() ? install::kDefaultProfile : profile}};
  // emplace never replaces a key that is already present, so the values set above win: a shared
  // directory called bin would leave ZORVIK_BIN at the result of store::BinDir.
  for (std::string_view dir : install::SharedTopLevelDirs) {
    env.emplace("ZORVIK_" + base::ToUpper(dir), home + "/" + std::string(dir));
  }
  return env;
}

// Finds the receipt for a package, reads its manifest and returns the payload root together with
// the shared directories that are really in it.
base::Result<EnvMap> packageEnv(const std::string& home, const std::string& profile,
                                const std::string& arg) {
  std::size_t at = arg.find('@');
  std::string name = arg.substr(0, at);
  std::string version;
  if (at != std::string::npos) {
    version = arg.substr(at + 1);
  } else {
    std::string in = profile.empty() ? install::kDefaultProfile : profile;
    // Only a name without a version consults the profile; with an explicit version the profile
    // plays no part.
    base::Result<std::string> active = install::ActiveVersion(home, in, name);
    if (!active) return std::unexpected(active.error());
    // An empty version without an error means that the profile has no active version of the
    // package, which gets its own "not found" message.
    if (active->empty()) {
      return std::unexpected(
          cliutil::NotFoundf("{} is not installed in profile {}", name, base::Quote(in)));
    }
    version = *active;
  }
  base::Result<store::Receipt> receipt = store::ReadReceipt(home, name, version);
  if (!receipt) {
    return std::unexpected(cliutil::NotFoundf("{}@{} is not installed", name, version));
  }
  base::Result<manifest::Manifest> m = install::LoadPackageManifest(*receipt);
  if (!m) return std::unexpected(m.error());
  std::string root = receipt->StorePath + "/payload";
  EnvMap env = {{"QOB_PKG_NAME", receipt->Name},
                {"QOB_PKG_VERSION", receipt->Version},
                {"QOB_PKG_ROOT", root}};
  for (const std::string& dir : install::EffectiveSharedDirs(m->SharedDirs)) {
    // The effective list can name directories that this payload does not have; those get no
    // variable.
    if (!isDir(root + "/" + dir)) continue;
    const std::string variable = "QOB_PKG_" + base::ToUpper(dir);
    // A directory such as my-data would give QOB_PKG_MY-DATA, which a shell does not accept as an
    // assignment. It is left out with a warning, from the JSON output as well, and the other
    // variables are still printed.
    if (!isShellName(variable)) {
      Warn(fmt::format("{}@{}: shared directory {} makes no variable name; it is left out",
                       receipt->Name, receipt->Version, base::Quote(dir)));
      continue;
    }
    env[variable] = root + "/" + dir;
  }
  return env;
}

}  // namespace

base::Error CmdEnv(const Args& args) {
  base::flags::FlagSet fs("env");
  bool& json = fs.Bool("json", false, "machine-readable output");
  std::string& profile = fs.String(
      "profile", "", "profile to resolve a package's active version in (default: \"default\")");
  const std::string usage = "usage: qob env [--profile name] [--json] [<package>[@<version>]]";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  if (fs.NArg() > 1) {
    return UsageError(usage);
  }
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  base::Result<EnvMap> env =
      fs.NArg() == 0 ? qobEnv(*home, profile) : packageEnv(*home, profile, fs.Args()[0]);
  if (!env) return env.error();
  if (json) {
    base::json::Value object = base::json::Value::object();
    // JSON carries the values as they are; the shell quoting belongs to the text form only.
    for (const auto& [name, value] : *env) object[name] = value;
    return PrintJSON(object);
  }
  std::string text;
  // The map is ordered by key, so the lines come out sorted by name. shellWord keeps each value a
  // single word when a shell evaluates the output.
  for (const auto& [name, value] : *env) text += name + "=" + shellWord(value) + "\n";
  PrintOut(text);
  return {};
}

}  // namespace qob::cmd::qob
