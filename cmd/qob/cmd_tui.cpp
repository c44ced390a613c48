// qob tui: the terminal UI over the store, the registries and the manual.
// The UI owns no package logic: runTUI hands it the registry readers and
// tuiActions, the table that binds every action to the command function
// that the command line runs, under the store lock where it changes the
// store.

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "cmd/qob/attestation_pages.hpp"
#include "cmd/qob/commands.hpp"
#include "cmd/qob/frame.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/local_state.hpp"
#include "cmd/qob/registries.hpp"
#include "cmd/qob/setup_operations.hpp"
#include "cmd/qob/tui.hpp"
#include "core/base/quote.hpp"
#include "core/base/strings.hpp"
#include "core/base/time.hpp"
#include "core/trust/known_keys.hpp"
#include "core/trust/policy.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/creds/creds.hpp"
#include "internal/ociclient/describe.hpp"
#include "internal/ociclient/search.hpp"
#include "internal/ociclient/tags.hpp"
#include "internal/pkgmanual/pkgmanual.hpp"
#include "internal/pkgops/ops.hpp"
#include "internal/pkgops/outdated.hpp"
#include "internal/source/source.hpp"
#include "internal/store/home.hpp"
#include "internal/tui/tui.hpp"
#include "qobmanual/qobmanual.hpp"

namespace qob::cmd::qob {

namespace {

// Opens the full-screen UI and connects it to the rest of the program. CmdTUI parses the options
// and resolves the registry path; RunTUI then checks the theme and the terminal, fills one
// tui::Options, waits in tui::Run and prints the picked string once the UI has ended. While the UI
// runs, its reads go through the small helpers that convert store, source and manual records into
// the UI's own structs. Its actions go through the closures of tuiActions, some rebuilding
// command-line arguments for the Cmd functions, others calling the libraries directly. The helpers
// keep nothing between calls, so a repeated call does its lookups again.
constexpr std::string_view kTUIUsage =
    "usage: qob tui [--theme name] [registry[/repository-prefix]]";

// How long one credential lookup of the registries view may take.
constexpr auto kLoginLookupLimit = std::chrono::seconds(5);

// Two fields change their name on the way: the source's Registry address becomes Host, while Path
// is what source::Base derives from the whole source. Logins are looked up by the address, not by
// Path.
tui::Registry toRegistry(const source::Source& s) {
  return {.Name = s.Name,
          .Path = source::Base(s),
          .Default = s.Default,
          .Host = s.Registry,
          .Prefix = s.Prefix};
}

tui::Package toPackage(const pkgops::Package& p) {
  tui::Package out{.Name = p.Name,
                   .Type = p.Type,
                   .Active = p.Active,
                   .Repository = p.Repository,
                   .Pinned = p.Pinned};
  for (const pkgops::PackageVersion& v : p.Versions) {
    // An install time that does not parse becomes a default Time instead of an error, so one bad
    // record hides neither the version nor the rest of the package list.
    base::Result<base::Time> at = base::ParseRFC3339(v.InstalledAt);
    out.Versions.push_back({.Version = v.Version,
                            .Platform = v.Platform,
                            .Reference = v.Reference,
                            .Digest = v.Digest,
                            .InstalledAt = at ? *at : base::Time{}});
  }
  return out;
}

std::vector<tui::ManualTopic> toTopics(const std::vector<pkgmanual::Topic>& topics) {
  std::vector<tui::ManualTopic> out;
  for (const pkgmanual::Topic& t : topics) out.push_back({.Slug = t.Slug, .Title = t.Title});
  return out;
}

std::vector<tui::ManualTopic> tuiManualTopics() {
  std::vector<tui::ManualTopic> out;
  for (const qobmanual::ManualTopic& t : qobmanual::ManualTopics()) {
    out.push_back({.Slug = t.Slug, .Title = t.Title});
  }
  return out;
}

// Runs fn with the data home resolved.
base::Error inHome(const std::function<base::Error(const std::string&)>& fn) {
  // The callers' lambdas capture their arguments by reference. That holds because fn runs here,
  // before inHome returns; it must not be stored for later.
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  return fn(*home);
}

// The registry contexts without login state; empty on any failure.
std::vector<tui::Registry> tuiRegistries() {
  // RunTUI calls this while it fills the options, before the screen opens, so a failure must not
  // stop the UI and no credential is looked up. tuiRegistriesWithLogin reads the same list later
  // and does report its errors.
  base::Result<std::string> home = store::Home();
  if (!home) return {};
  base::Result<std::vector<source::Source>> list = source::List(*home);
  if (!list) return {};
  std::vector<tui::Registry> out;
  for (const source::Source& s : *list) out.push_back(toRegistry(s));
  return out;
}

// The stored login of host: (user, error text).
std::pair<std::string, std::string> storedLogin(const base::Context& ctx, const std::string& host) {
  // The derived context carries the time limit into the lookup. cancel stands right after the call
  // and ahead of the first return, so every path releases the context.
  auto [limited, cancel] = base::WithTimeout(ctx, kLoginLookupLimit);
  base::Result<oci::Credential> c = creds::Stored(limited, host);
  cancel();
  if (!c) return {"", c.error().message()};
  // A user name wins over tokens: a credential with user "ann" and a refresh token shows "ann",
  // one with only a token shows "(token)", and one with neither gives two empty strings, which
  // means not logged in rather than failed.
  if (!c->username.empty()) return {c->username, ""};
  if (!c->refresh_token.empty() || !c->access_token.empty()) return {"(token)", ""};
  return {"", ""};
}

base::Result<std::vector<tui::Registry>> tuiRegistriesWithLogin(const base::Context& ctx) {
  base::Result<std::string> home = store::Home();
  if (!home) return std::unexpected(home.error());
  base::Result<std::vector<source::Source>> list = source::List(*home);
  if (!list) return std::unexpected(list.error());
  // Several registries may share one address with different prefixes. The map makes them share one
  // lookup, and a failed lookup is kept as well, so its wait is not repeated. Lookups run one
  // after another: three distinct addresses that all hit the 5 second limit take about 15 seconds.
  std::map<std::string, std::pair<std::string, std::string>> logins;  // by registry address
  std::vector<tui::Registry> out;
  for (const source::Source& s : *list) {
    tui::Registry r = toRegistry(s);
    auto it = logins.find(s.Registry);
    if (it == logins.end()) it = logins.emplace(s.Registry, storedLogin(ctx, s.Registry)).first;
    // it->second is copied, not moved, because a later registry with the same address reads the
    // same entry.
    std::tie(r.User, r.LoginErr) = it->second;
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<std::vector<tui::Package>> listTUIPackages() {
  // The package operations are opened anew for each listing. A failure here or in Packages()
  // reaches the UI as an error, so an empty list means that no packages were found.
  base::Result<pkgops::Ops> ops = pkgops::Ops::ForCurrentScope();
  if (!ops) return std::unexpected(ops.error());
  base::Result<std::vector<pkgops::Package>> pkgs = ops->Packages();
  if (!pkgs) return std::unexpected(pkgs.error());
  std::vector<tui::Package> out;
  for (const pkgops::Package& p : *pkgs) out.push_back(toPackage(p));
  return out;
}

base::Result<std::map<std::string, std::string>> outdatedMap(const base::Context& ctx) {
  base::Result<pkgops::OutdatedReport> report = CheckOutdated(ctx);
  if (!report) return std::unexpected(report.error());
  std::map<std::string, std::string> out;
  // The UI gets one string per package name. With "a" outdated at latest 2.0, "b" outdated but
  // pinned and "c" unchecked, the map is {a: "2.0", c: ""}; "b" is left out, just like a package
  // that is up to date.
  for (const pkgops::Outdated& o : report->Outdated) {
    if (!o.Pinned) out[o.Name] = o.Latest;
  }
  // emplace does not replace an existing key, so a name that already has a latest version keeps it
  // even when it is also listed as unchecked.
  for (const std::string& name : report->Unchecked) out.emplace(name, "");  // not checked
  return out;
}

base::Partial<tui::TrustState> trustPolicy() {
  base::Result<std::string> home = store::Home();
  // The result holds a value and an error side by side. When the home or the policy fails to load,
  // the value is empty.
  if (!home) return {{}, home.error()};
  base::Result<core::trust::Policy> policy =
      core::trust::LoadPolicy(core::trust::DefaultPolicyPath(*home));
  if (!policy) return {{}, policy.error()};
  base::Result<core::trust::KnownKeys> known =
      core::trust::LoadKnownKeys(core::trust::DefaultKnownKeysPath(*home));
  // The policy has loaded by now, so it is returned together with the error and the UI can still
  // show it when only the known keys fail.
  if (!known) return {{.policy = *policy}, known.error()};
  return {{.policy = *policy, .known = *known}, {}};
}

// Prune and Upgrade leave an empty name out of the arguments.
Args withName(Args args, std::string_view name) {
  // An empty name passed on would count as a positional argument. With {"--prune"} and "" the
  // result stays {"--prune"}; with "tool" it is {"--prune", "tool"}. args is taken by value, so
  // the caller's list does not change.
  if (!name.empty()) args.emplace_back(name);
  return args;
}

}  // namespace

tui::Actions tuiActions() {
  // Each closure receives its context and strings from the UI at call time and captures nothing
  // from this function, so the table can be copied and used after tuiActions returns.
  tui::Actions a;
  a.Install = [](const base::Context& ctx, std::string_view ref, bool force) {
    // The arguments are built before the lock is requested, and the inner lambda only borrows
    // them. It must therefore run before WithStoreLock returns. The text passed with the lock
    // names the action that holds it.
    Args args = force ? Args{"--force", std::string(ref)} : Args{std::string(ref)};
    return WithStoreLock(ctx, "qob tui: install " + std::string(ref),
                         [&] { return CmdInstall(ctx, args); });
  };
  // Pull writes to the directory the user gave and takes no store lock here, unlike Install.
  a.Pull = [](const base::Context& ctx, std::string_view ref, std::string_view dir) {
    return CmdPull(ctx, {"--output", std::string(dir), std::string(ref)});
  };
  a.ListPackages = listTUIPackages;
  a.Outdated = outdatedMap;
  a.Upgrade = [](const base::Context& ctx, std::string_view name, bool prune) {
    Args args = withName(prune ? Args{"--prune"} : Args{}, name);
    return WithStoreLock(ctx, "qob tui: upgrade " + std::string(name),
                         [&] { return CmdUpgrade(ctx, args); });
  };
  a.Use = [](const base::Context& ctx, std::string_view name, std::string_view version) {
    const std::string ref = std::string(name) + "@" + std::string(version);
    return WithStoreLock(ctx, "qob tui: use " + std::string(name), [&] { return CmdUse({ref}); });
  };
  a.Prune = [](const base::Context& ctx, std::string_view name, bool dry_run) {
    Args args = withName(dry_run ? Args{"--dry-run"} : Args{}, name);
    // A dry run goes ahead without the store lock, so a preview need not wait for another process
    // that holds it. Only the real prune below takes the lock.
    if (dry_run) return CmdPrune(args);
    return WithStoreLock(ctx, "qob tui: prune " + std::string(name),
                         [&] { return CmdPrune(args); });
  };
  a.Update = [](const base::Context& ctx) { return CmdUpdate(ctx, {}); };
  a.Pin = [](const base::Context& ctx, std::string_view name, std::string_view version) {
    const std::string ref =
        version.empty() ? std::string(name) : std::string(name) + "@" + std::string(version);
    return WithStoreLock(ctx, "qob tui: pin " + ref, [&] { return CmdPin({ref}); });
  };
  a.Unpin = [](const base::Context& ctx, std::string_view name) {
    return WithStoreLock(ctx, "qob tui: unpin " + std::string(name),
                         [&] { return CmdUnpin({std::string(name)}); });
  };
  a.PackageManual = [](const base::Context& ctx,
                       std::string_view name) -> base::Result<std::vector<tui::ManualTopic>> {
    // The package is looked up again on each call, here and in PackageManualContent, rather than
    // kept between the two. A package removed after its topics were listed therefore gives an
    // error when a page is opened.
    base::Result<pkgmanual::Package> pkg = InstalledManualPackage(std::string(name));
    if (!pkg) return std::unexpected(pkg.error());
    base::Result<std::vector<pkgmanual::Topic>> topics = pkgmanual::List(ctx, *pkg);
    if (!topics) return std::unexpected(topics.error());
    return toTopics(*topics);
  };
  a.PackageManualContent = [](const base::Context& ctx, std::string_view name,
                              std::string_view slug) -> base::Result<std::string> {
    base::Result<pkgmanual::Package> pkg = InstalledManualPackage(std::string(name));
    if (!pkg) return std::unexpected(pkg.error());
    base::Result<pkgmanual::Topic> topic = pkgmanual::Read(ctx, *pkg, slug);
    if (!topic) return std::unexpected(topic.error());
    return topic->Markdown;
  };
  a.SetupPlan = [](const base::Context& ctx, bool verify) { return PlanSetup(ctx, "", verify); };
  // Planning above runs without the store lock, applying runs under it. The store can change
  // between the two calls, so a plan already on screen is no promise of what the apply finds.
  a.SetupApply = [](const base::Context& ctx, bool force, bool trust) {
    return WithStoreLock(ctx, "qob tui: setup apply",
                         [&] { return ApplySetupTrusting(ctx, "", true, force, trust); });
  };
  // The grant is turned into a "trust policy allow" command line with each value in its own
  // argument, so spaces in a value need no quoting.
  a.Grant = [](const base::Context& ctx, const setup::Grant& g) {
    return CmdTrust(ctx, {"policy", "allow", "--namespace", g.Namespace, "--capability",
                          g.Capability, "--key", g.Key});
  };
  a.TrustPolicy = trustPolicy;
  a.Attestations = tuiAttestations;
  a.AttestationContent = tuiAttestationContent;
  a.Registries = tuiRegistriesWithLogin;
  a.AddRegistry = [](std::string_view name, std::string_view registry, std::string_view prefix) {
    return inHome(
        [&](const std::string& home) { return source::Add(home, name, registry, prefix, false); });
  };
  a.RemoveRegistry = [](std::string_view name) {
    return inHome([&](const std::string& home) { return source::Remove(home, name); });
  };
  a.RenameRegistry = [](std::string_view old_name, std::string_view new_name) {
    // RenameRegistry returns more than an error; only err is passed on, since the UI action has no
    // place for the rest.
    return RenameRegistry(std::string(old_name), std::string(new_name)).err;
  };
  a.UseRegistry = [](std::string_view name) {
    return inHome([&](const std::string& home) { return source::Use(home, name); });
  };
  a.Login = [](const base::Context& ctx, std::string_view host, std::string_view user) {
    return CmdLogin(ctx, {"-u", std::string(user), std::string(host)});
  };
  a.Logout = [](const base::Context& ctx, std::string_view host) {
    return CmdLogout(ctx, {std::string(host)});
  };
  return a;
}

std::string TUIThemeList() {
  // Both the --theme help and the unknown-theme error use this text, so the two name the same
  // themes in the same order.
  return base::Join({tui::ThemeNames.begin(), tui::ThemeNames.end()}, ", ");
}

base::Error RunTUI(const base::Context& ctx, const std::string& title,
                   const std::string& start_view, const std::string& path,
                   const std::string& theme) {
  // The theme is checked before the terminal, so a misspelled name is reported even when the input
  // is a pipe.
  if (!tui::ValidTheme(theme)) {
    return cliutil::Codedf(cliutil::Kind::kUsage, "unknown theme {} (want one of: {})",
                           base::Quote(theme), TUIThemeList());
  }
  // Standard output is not tested, so it may be redirected while the UI runs, for instance to
  // capture the line printed after tui::Run.
  if (!::isatty(STDIN_FILENO) || !::isatty(STDERR_FILENO)) {
    return cliutil::Codedf(cliutil::Kind::kUsage,
                           "{} needs an interactive terminal (stdin and stderr)", title);
  }
  // A dumb terminal moves no cursor: the full screen would come out as a
  // stream of escape codes.
  if (const char* term = std::getenv("TERM"); term && std::string_view(term) == "dumb") {
    return cliutil::Codedf(cliutil::Kind::kUsage,
                           "{} needs a terminal that can draw a full screen (TERM=dumb); "
                           "use qob list and qob browse instead",
                           title);
  }
  // The registry list, the actions and the manual topics are computed here, once, before the UI
  // starts. The closures run later with the context the UI passes them, not with ctx.
  tui::Options opts{
      .Title = title,
      .Path = path,
      .StartView = start_view,
      .Theme = theme,
      .Registries = tuiRegistries(),
      .Browse = [](const base::Context& c,
                   std::string_view p) -> base::Result<ociclient::BrowseResult> {
        auto r = ociclient::Browse(c, p, nullptr);
        // Registry errors go through ClassifyOCIError before they reach the UI, here and in the
        // two functions below.
        if (!r) return std::unexpected(ClassifyOCIError(r.error()));
        return r;
      },
      .Describe = [](const base::Context& c, std::string_view repo,
                     std::string_view tag) -> base::Result<ociclient::TagDetails> {
        auto r = ociclient::Describe(c, repo, tag, nullptr);
        if (!r) return std::unexpected(ClassifyOCIError(r.error()));
        return r;
      },
      .DescribeRepo = [](const base::Context& c,
                         std::string_view repo) -> base::Result<ociclient::RepositoryDetails> {
        ociclient::DescribeRepositoryResult r = ociclient::DescribeRepository(c, repo, nullptr);
        // This result carries its error in a field beside the details, so Err has to be tested
        // first; on failure the details are dropped.
        if (r.Err) return std::unexpected(ClassifyOCIError(r.Err));
        return r.Details;
      },
      .Actions = tuiActions(),
      .Manual = tuiManualTopics(),
      .ManualContent = [](std::string_view slug) -> std::pair<std::string, bool> {
        std::optional<std::string_view> page = qobmanual::Manual(slug);
        // The second member separates an unknown slug (false) from a page whose text is empty
        // (true).
        if (!page) return {"", false};
        return {std::string(*page), true};
      },
  };
  base::Result<std::string> picked = tui::Run(ctx, opts);
  if (!picked) return picked.error();
  // Leaving the UI without a pick is a success that prints nothing.
  if (!picked->empty()) PrintLine(*picked);
  return {};
}

base::Error CmdTUI(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("tui");
  // theme refers to a value held by fs and gets its final content only in ParseFlags, so fs must
  // outlive its use in RunTUI.
  std::string& theme =
      fs.String("theme", "", "color theme: " + TUIThemeList() + " (default slate)");
  if (base::Error err = ParseFlags(fs, args, kTUIUsage)) return err;
  if (fs.NArg() > 1) return UsageError(std::string(kTUIUsage));
  // With no positional argument an empty path goes to the resolver; with one, that argument. Two
  // or more have already ended in the usage error above.
  base::Result<std::string> path = ResolveRegistryPath(fs.NArg() == 1 ? fs.Args()[0] : "");
  if (!path) return path.error();
  return RunTUI(ctx, "qob tui", "packages", *path, theme);
}

}  // namespace qob::cmd::qob
