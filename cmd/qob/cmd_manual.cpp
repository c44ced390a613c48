// qob manual: qob's offline manual, or the manual of an installed package.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/gui.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/local_state.hpp"
#include "cmd/qob/tui.hpp"
#include "core/base/json.hpp"
#include "core/manual/manual.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/links.hpp"
#include "internal/install/profiles.hpp"
#include "internal/pkgmanual/pkgmanual.hpp"
#include "internal/store/home.hpp"
#include "internal/store/receipt.hpp"
#include "qobmanual/qobmanual.hpp"

namespace qob::cmd::qob {
namespace {

constexpr std::string_view kPackageUsage = "usage: qob manual --package <name> [--json] [topic]";
constexpr std::string_view kExtendedUsage =
    "usage: qob manual [--json] [topic] | --package <name> [--json] [topic] | --tui | --gui";

// Serves both the topic list and a single topic. Path and Markdown are left out when empty, so a
// record carries only what its source supplied.
base::json::Value topicJSON(const pkgmanual::Topic& t) {
  base::json::Value v = {{"slug", t.Slug}, {"title", t.Title}};
  base::json::PutIfNotEmpty(v, "path", t.Path);
  base::json::PutIfNotEmpty(v, "markdown", t.Markdown);
  return v;
}

// Whether an argument names one of the options of the extended form.
bool extendedOption(std::string_view arg) {
  if (!arg.starts_with('-')) return false;
  std::string_view name = arg;
  while (name.starts_with('-')) name.remove_prefix(1);
  // Drops an attached value: "--package=jq" has become "package=jq" and is cut to "package".
  // Without an equals sign find returns npos, and the whole name is kept.
  name = name.substr(0, name.find('='));
  return name == "gui" || name == "tui" || name == "package";
}

// With a topic it prints that topic, without one the list of topics; either can be JSON. Failures
// to read or list are classed as not found, while errors from resolving the package itself pass
// through unchanged.
base::Error packageManual(const base::Context& ctx, const std::string& name,
                          const std::string& topic, bool json) {
  base::Result<pkgmanual::Package> pkg = InstalledManualPackage(name);
  if (!pkg) return pkg.error();
  if (!topic.empty()) {
    base::Result<pkgmanual::Topic> t = pkgmanual::Read(ctx, *pkg, topic);
    if (!t) return cliutil::NotFound(t.error());
    if (json) return core::manual::writeJSON(Stdout(), topicJSON(*t));
    PrintOut(t->Markdown + "\n");
    return {};
  }
  base::Result<std::vector<pkgmanual::Topic>> topics = pkgmanual::List(ctx, *pkg);
  if (!topics) return cliutil::NotFound(topics.error());
  if (json) {
    base::json::Value list = base::json::Value::array();
    for (const pkgmanual::Topic& t : *topics) list.push_back(topicJSON(t));
    return core::manual::writeJSON(Stdout(), list);
  }
  std::string text = fmt::format("{} manual topics:\n", name);
  // Slugs are padded to 28 columns so the titles align; a longer slug is not cut but pushes its
  // title to the right.
  for (const pkgmanual::Topic& t : *topics)
    text += AsLine(fmt::format("  {:<28} {}", t.Slug, t.Title));
  text += fmt::format("\nrun \"qob manual --package {} <topic>\" to read one\n", name);
  PrintOut(text);
  return {};
}

base::Error extendedManual(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("manual");
  bool& json =
      fs.Bool("json", false, "machine-readable output: the topic list, or one topic's Markdown");
  std::string& package = fs.String("package", "",
                                   "read an installed package's manual instead (its program's "
                                   "\"manual --json\", else share/doc/<name>/)");
  bool& tui = fs.Bool("tui", false, "read the manual in the terminal UI");
  bool& gui = fs.Bool("gui", false, "read the manual in the desktop window");
  if (base::Error err = ParseFlags(fs, args, kExtendedUsage)) return err;
  // A package name takes this path first and excludes both viewers. A package option with an empty
  // value counts as not given and falls through to the checks below.
  if (!package.empty()) {
    if (tui || gui || fs.NArg() > 1) return UsageError(std::string(kPackageUsage));
    return packageManual(ctx, package, fs.NArg() == 1 ? fs.Args()[0] : "", json);
  }
  // Comparing tui with gui rejects both "neither" and "both" in one test, so exactly one viewer is
  // left for the lines below. JSON and a topic make no sense in a viewer and are refused.
  if (json || fs.NArg() != 0 || tui == gui) return UsageError(std::string(kExtendedUsage));
  if (tui) return RunTUI(ctx, "qob manual", "manual", "", "");
  return runGUI(ctx, "manual", "", "");
}

}  // namespace

// Goes from the name to the active version in the default profile, then to that version's receipt
// and manifest. Installed versions that are not active are not considered.
base::Result<pkgmanual::Package> InstalledManualPackage(const std::string& name) {
  base::Result<std::string> home = store::Home();
  if (!home) return std::unexpected(home.error());
  base::Result<std::string> version = install::ActiveVersion(*home, install::kDefaultProfile, name);
  if (!version) return std::unexpected(version.error());
  // An empty version is no error from the lookup; it means that nothing is active under this name,
  // and it has to be caught before a receipt is read with it.
  if (version->empty()) {
    return std::unexpected(cliutil::NotFoundf("{} is not installed (no active version)", name));
  }
  base::Result<store::Receipt> receipt = store::ReadReceipt(*home, name, *version);
  if (!receipt) return std::unexpected(receipt.error());
  base::Result<manifest::Manifest> m = install::LoadPackageManifest(*receipt);
  if (!m) return std::unexpected(m.error());
  // The only lookup here that may fail without ending the call: BinDir is then left empty, and the
  // package can still be described by its store path and manifest.
  base::Result<std::string> bin = store::BinDir();
  return pkgmanual::Package{.Name = name,
                            .StorePath = receipt->StorePath,
                            .BinDir = bin ? *bin : "",
                            .Manifest = std::move(*m)};
}

base::Error CmdManual(const base::Context& ctx, const Args& args) {
  // Looks through all arguments, since the option may follow a topic or --json. Plain forms such
  // as "qob manual --json" go to the built-in manual below, which parses its own arguments.
  if (std::ranges::any_of(args, extendedOption)) return extendedManual(ctx, args);
  base::Error err = qobmanual::CoreManual().Run(args, Stdout());
  (void)Stdout().Flush();
  // Errors from the built-in manual are all reported as usage errors. The flush above comes first,
  // so text already written is passed on before the command fails.
  if (err) return UsageError(err.message());
  return {};
}

}  // namespace qob::cmd::qob
