// qob plan and qob apply: starter plan files, offline checks of a plan
// file, what applying one would change, applying it, and the plan records
// of the store.

#include <fcntl.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "cmd/qob/commands.hpp"
#include "cmd/qob/help.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/strings.hpp"
#include "core/base/unicode.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/pkgops/ops.hpp"
#include "internal/planfile/planfile.hpp"
#include "internal/planfile/state.hpp"
#include "internal/store/home.hpp"

namespace qob::cmd::qob {
namespace internal {
// The starter plan files, compiled in: paths relative to cmd/qob.
extern const std::pair<std::string_view, std::string_view> kPlanTemplateFiles[];
// Bounds the search in renderPlanTemplate: the array above is declared without a size, so its
// length cannot be taken from its type here.
extern const std::size_t kPlanTemplateFilesCount;
}  // namespace internal

namespace {

// The column where a subcommand's description starts in the usage text.
constexpr std::size_t kDescriptionColumn = 31;

// Every run of characters that may not stand in a plan name.
const RE2& planNameUnsafe() {
  // Compiled once, on the first call, and shared by checkPlanName and planNameFor, so a derived
  // name and a checked one follow the same character set. The "+" makes a whole run one match,
  // which planNameFor needs to turn it into a single "-".
  static const RE2 kUnsafe("[^a-z0-9._-]+");
  return kUnsafe;
}

// A plan name becomes the file name of its record, so it must be one plain
// name made only of the characters planNameUnsafe allows.
base::Error checkPlanName(const std::string& name) {
  // "." and ".." consist of permitted characters but name directories, so they are refused by
  // hand. PartialMatch finds a forbidden character anywhere: "a/b" fails on the slash and "App" on
  // the capital letter.
  if (name.empty() || name == "." || name == ".." || RE2::PartialMatch(name, planNameUnsafe())) {
    return base::Errorf(
        "not a plan name (one name of lowercase letters, digits, '.', '_' and '-')");
  }
  return {};
}

// The usage text without its final line end.
std::string planUsageLine() {
  std::string text = PlanUsage();
  // PlanUsage starts with a fixed heading and so is never empty, which pop_back requires.
  text.pop_back();
  return text;
}

// "%-15s %s" of a change's action and package, then its versions, target
// and reason.
std::string changeLine(const pkgops::Change& c) {
  // The action is padded to 15 characters and followed by a space, so packages line up from the
  // 17th character on. A longer action is not cut; it pushes the package to the right.
  std::string line = fmt::format("{:<15} {}", c.Action, c.Package);
  // Both versions give "1.0 -> 1.2"; a change with only one side shows that version alone, and one
  // with neither shows none.
  if (!c.From.empty() && !c.To.empty()) {
    line += " " + c.From + " -> " + c.To;
  } else if (!c.To.empty()) {
    line += " " + c.To;
  } else if (!c.From.empty()) {
    line += " " + c.From;
  }
  if (!c.Target.empty()) line += " (" + c.Target + ")";
  if (!c.Reason.empty()) line += ": " + c.Reason;
  return line + "\n";
}

// Prints the human form of a plan. The short "nothing to do" form needs a plan that is both empty
// and free of blockers; an empty but blocked plan takes the other branch, so that its blockers are
// shown.
void printApplyPlan(const pkgops::Plan& plan) {
  std::string text;
  if (plan.Empty() && plan.Executable()) {
    for (const pkgops::Change& c : plan.Steps()) {
      // Matches on the wording of the reason: if the text that ends in "(additive)" changes where
      // plans are made, these "keep" lines vanish without an error. Other skipped steps are left
      // out.
      if (c.Action == pkgops::ActionSkip && c.Reason.ends_with("(additive)")) {
        text += AsLine(fmt::format("{:<15} {} {}: {}", "keep", c.Package, c.Target, c.Reason));
      }
    }
    text += AsLine(fmt::format("nothing to do: everything is as {} says",
                               base::path::Base(plan.Request.File)));
  } else {
    for (const pkgops::Change& c : plan.Steps()) text += changeLine(c);
    for (const pkgops::Blocker& b : plan.Blockers) text += AsLine("blocked: " + b.Message);
  }
  PrintOut(text);
}

// The error a plan with blockers ends with: the first one's code and message.
base::Error blockerError(const pkgops::Plan& plan) {
  // This test also guards front() below, which is undefined on an empty vector: a plan that is not
  // executable must carry at least one blocker.
  if (plan.Executable()) return {};
  const pkgops::Blocker& first = plan.Blockers.front();
  return cliutil::ExitStatus(first.Code, base::NewError(first.Message));
}

// Shared body of plan diff, plan apply and apply. It makes the plan first, then either shows it or
// executes that same plan. The name serves as flag set name and in the usage line, and it also
// decides whether --dry-run exists.
base::Error CmdPlanRun(const base::Context& ctx, const std::string& name, const Args& args,
                       bool diff) {
  base::flags::FlagSet fs(name);
  bool& no_remove = fs.Bool(
      "no-remove", false, "remove nothing, whatever the plan file's mode says (as mode: additive)");
  bool& json = fs.Bool("json", false,
                       diff ? "machine-readable output: the plan"
                            : "machine-readable output: the plan and what was done");
  // Declared outside the block because the flag set writes to it later, in ParseFlags. It is
  // registered only for the name "apply", which CmdApply passes; CmdPlan passes "plan apply" and
  // "plan diff".
  bool dry_run = false;
  if (name == "apply") {
    fs.BoolVar(dry_run, "dry-run", false,
               "show what applying would change, change nothing (qob plan diff)");
  }
  const std::string usage = fmt::format("usage: qob {} [--no-remove] [--json] <plan.yaml>", name);
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  if (fs.NArg() != 1) return UsageError(usage);
  // Can only be merged after ParseFlags has set dry_run. From here on a dry run and a diff are the
  // same thing.
  diff = diff || dry_run;

  base::Result<std::string> path = AbsPath(fs.Args()[0]);
  if (!path) return path.error();
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  if (base::Error err = EnsureBootstrapRegistry(*home)) return err;
  base::Result<pkgops::Ops> ops = pkgops::Ops::ForCurrentScope();
  if (!ops) return ops.error();
  base::Result<pkgops::Plan> plan = ops->PlanApply(ctx, *path, no_remove);
  if (!plan) return plan.error();

  if (diff) {
    if (json) {
      if (base::Error err = PrintJSON(pkgops::ToJSON(*plan))) return err;
    } else {
      printApplyPlan(*plan);
    }
    // A blocked plan is printed in full and still ends in an error, with or without --json, so
    // callers can rely on the exit status.
    return blockerError(*plan);
  }
  // With --json, standard output is kept for the one JSON document, so what Execute writes goes to
  // standard error.
  base::Writer& out = json ? Stderr() : Stdout();
  auto [result, err] = ops->Execute(ctx, *plan, out);
  if (!json) return err;
  // The report is printed even when Execute failed, so the reader still gets the plan and the
  // result it returned.
  base::json::Value report = base::json::Value::object();
  report["plan"] = pkgops::ToJSON(*plan);
  report["result"] = pkgops::ToJSON(result);
  base::Error write_err = PrintJSON(report);
  // The failure of the apply outranks a failure to print the report; the latter is returned only
  // when the apply itself succeeded.
  return err ? err : write_err;
}

// Loads the file against the host's environment and reports on it, without opening the store or
// building any pkgops::Ops.
base::Error CmdPlanValidate(const Args& args) {
  base::flags::FlagSet fs("plan validate");
  bool& json = fs.Bool("json", false,
                       "machine-readable output: the plan file as qob reads it (targets expanded)");
  const std::string usage = "usage: qob plan validate [--json] <plan.yaml>";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  if (fs.NArg() != 1) return UsageError(usage);
  const std::string& path = fs.Args()[0];
  const planfile::Env env = planfile::HostEnv();
  base::Result<planfile::File> file = planfile::LoadEnv(path, env);
  if (!file) {
    // A missing file keeps its own error code; other load failures are reported as an invalid
    // plan, with the path in front.
    if (base::Is(file.error(), cliutil::ErrNotFound)) return file.error();
    return cliutil::Codedf(cliutil::Kind::kError, "{}: invalid: {}", path, file.error());
  }
  if (json) return PrintJSON(planfile::ToJSON(*file));

  int other = 0;
  // Counts the entries that do not apply to the host's OS. They remain part of the totals below:
  // three installs, one of them for another OS, and one deploy print "3 install, 1 deploy; 1 only
  // for other OSes".
  for (const planfile::Install& i : file->Install) other += i.ForOS(env.GOOS) ? 0 : 1;
  for (const planfile::Deploy& d : file->Deploy) other += d.ForOS(env.GOOS) ? 0 : 1;
  std::string line = fmt::format("{}: ok (plan {}, mode {}, {} install, {} deploy", path,
                                 file->Name, file->Mode, file->Install.size(), file->Deploy.size());
  if (other > 0) line += fmt::format("; {} only for other OSes, not checked further here", other);
  // The closing parenthesis is added last so that the optional note about other OSes stays inside
  // it.
  PrintLine(line + ")");
  return {};
}

// The time of an apply in local time, or "-" when there is none.
std::string appliedAt(const base::Time& t) {
  // Tested before the conversion to local time, as a zero time would otherwise be printed as if it
  // were a real date.
  if (t.IsZero()) return "-";
  const base::Time local = t.Local();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.Year(), local.Month(),
                     local.Day(), local.Hour(), local.Minute(), local.Second());
}

base::Error CmdPlanList(const Args& args) {
  base::flags::FlagSet fs("plan list");
  bool& json = fs.Bool("json", false, "machine-readable output");
  const std::string usage = "usage: qob plan list [--json]";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  if (fs.NArg() != 0) return UsageError(usage);
  base::Result<std::string> home = store::Home();
  if (!home) return home.error();
  base::Result<std::vector<planfile::State>> states = planfile::ListStates(*home);
  if (!states) return states.error();
  // Comes before the empty check, so that no applied plans give an empty JSON array and not the
  // sentence meant for people.
  if (json) {
    base::json::Value list = base::json::Value::array();
    for (const planfile::State& s : *states) list.push_back(planfile::ToJSON(s));
    return PrintJSON(list);
  }
  if (states->empty()) {
    PrintLine("no plans applied");
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const planfile::State& s : *states) {
    // Install and Deploy may be absent from a record, so each is tested before it is dereferenced;
    // the table shows an absent list as 0, just like an empty one.
    rows.push_back({s.Name, std::to_string(s.Install ? s.Install->size() : 0),
                    std::to_string(s.Deploy ? s.Deploy->size() : 0), appliedAt(s.AppliedAt),
                    OrDash(s.File)});
  }
  return PrintTable({"NAME", "INSTALLS", "DEPLOYS", "APPLIED", "FILE"}, rows);
}

// The bytes of plantemplates/<name>.yaml with every "@NAME@" replaced by
// plan_name; the coded error 2 "unknown plan template %q" when there is
// none.
base::Result<std::string> renderPlanTemplate(const std::string& name,
                                             const std::string& plan_name) {
  // The result is only compared with the compiled-in paths and never opened on disk, so an unknown
  // template name simply matches nothing.
  const std::string path = "plantemplates/" + name + ".yaml";
  for (std::size_t i = 0; i < internal::kPlanTemplateFilesCount; ++i) {
    const auto& [file, content] = internal::kPlanTemplateFiles[i];
    if (file == path) return base::ReplaceAll(content, "@NAME@", plan_name);
  }
  return std::unexpected(
      cliutil::Codedf(cliutil::Kind::kUsage, "unknown plan template {}", base::Quote(name)));
}

// A plan name from a directory name: lower case, every run of characters
// a plan name may not hold made one "-", ".", "_" and "-" trimmed from both
// ends; "default" when nothing is left.
std::string planNameFor(const std::string& dir_name) {
  // Lowering comes first, since capitals would otherwise count as forbidden characters. "My App
  // (v2)" becomes "my app (v2)", then "my-app-v2-", and the trim below leaves "my-app-v2".
  std::string name = base::ToLower(dir_name);
  RE2::GlobalReplace(&name, planNameUnsafe(), "-");
  const std::size_t first = name.find_first_not_of("._-");
  // A name such as "..." has nothing left after trimming. This return also keeps npos out of the
  // arithmetic below.
  if (first == std::string::npos) return "default";
  return name.substr(first, name.find_last_not_of("._-") - first + 1);
}

// Writes a starter plan in a fixed order: find the name, check it, fill the template, parse the
// result, and only then touch the disk. A refused name therefore leaves no file behind, and with
// --force leaves the old one intact.
base::Error writePlanTemplate(const std::string& path, const std::string& template_name,
                              const std::string& name, bool force) {
  base::Result<std::string> abs = AbsPath(path);
  if (!abs) return abs.error();
  // Taken from the absolute path, because a bare "plan.yaml" holds no directory name. /srv/My
  // App/plan.yaml gives "my-app". A name given by the user is not adapted like this; it must pass
  // the check as typed.
  const std::string plan_name =
      name.empty() ? planNameFor(base::path::Base(base::path::Dir(*abs))) : name;
  // The name is pasted into YAML: only a plain plan name may get there.
  if (base::Error err = checkPlanName(plan_name)) {
    return cliutil::Codedf(cliutil::Kind::kUsage, "--name {}: {}", base::Quote(plan_name), err);
  }
  base::Result<std::string> text = renderPlanTemplate(template_name, plan_name);
  if (!text) return text.error();
  // Reads the filled-in text back as a plan file, which catches a name that has permitted
  // characters but that the parser refuses. The error is put down to --name because the name is
  // the only text filled into the template.
  if (base::Result<planfile::File> parsed = planfile::ParseEnv(*text, planfile::HostEnv());
      !parsed) {
    return cliutil::Codedf(cliutil::Kind::kUsage, "--name {}: {}", base::Quote(plan_name),
                           parsed.error());
  }

  // Without --force the file is created exclusively: an existing file (or
  // a link in its place) is never written through.
  if (base::Error err = WriteFileAt(*abs, *text, /*replace=*/force)) {
    // Only an existing file met without --force becomes a conflict that hints at the flag; other
    // write errors are passed on unchanged.
    if (!force && base::fs::IsExist(err)) {
      return cliutil::Codedf(cliutil::Kind::kConflict, "{} already exists (--force overwrites it)",
                             path);
    }
    return err;
  }
  PrintOut(fmt::format(
      "wrote {} (plan {}, {} template)\nedit it, then: qob plan validate {} && qob plan diff {}\n",
      path, plan_name, template_name, path, path));
  return {};
}

base::Error CmdPlanCreate(const Args& args) {
  base::flags::FlagSet fs("plan create");
  bool& container = fs.Bool("container", false,
                            "a plan for an init container (mode: sync, deploys into volumes)");
  bool& full = fs.Bool("full", false, "every field, set or commented, with what it does");
  std::string& name =
      fs.String("name", "", "the plan's name: (default: the directory the file goes into)");
  bool& force = fs.Bool("force", false, "overwrite an existing file");
  const std::string usage =
      "usage: qob plan create [--container|--full] [--name n] [--force] [file]";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  // --container and --full each choose a template of their own, so giving both is refused rather
  // than ranked.
  if (fs.NArg() > 1 || (container && full)) {
    return UsageError(usage);
  }
  const std::string template_name = container ? "container" : full ? "full" : "repo";
  // An empty file argument counts as none and also falls back to plan.yaml in the current
  // directory.
  const std::string path = fs.NArg() == 1 && !fs.Args()[0].empty() ? fs.Args()[0] : "plan.yaml";
  return writePlanTemplate(path, template_name, name, force);
}

}  // namespace

// Builds the usage text from a table, so a new subcommand needs a row here besides its branch in
// CmdPlan.
std::string PlanUsage() {
  struct Line {
    std::string_view synopsis;
    std::string_view description;
  };
  static constexpr Line kLines[] = {
      {"  create [--container|--full] [--name n] [--force] [file]",
       "write a commented starter plan file (default plan.yaml)"},
      {"  validate [--json] <file>",
       "check a plan file without asking any registry (exit 1: invalid)"},
      {"  diff [--no-remove] [--json] <file>",
       "what apply would change (asks the registries, changes nothing)"},
      {"  apply [--no-remove] [--json] <file>",
       "bring installs and deployments to what the file lists"},
      {"  list [--json]", "plans applied to this store, with what each owns"},
  };
  std::string text =
      "usage: qob plan <command> ...\n\n"
      "Plan files: the packages to install and deploy, each at a tag\n"
      "(docs/plan-files.md, \"qob manual plan-files\").\n\n";
  for (const Line& l : kLines) {
    if (l.synopsis.size() < kDescriptionColumn) {
      text += AsLine(fmt::format("{:<{}}{}", l.synopsis, kDescriptionColumn, l.description));
    } else {
      // A synopsis too long for the column stands on its own line. The empty string padded to the
      // column width then indents the description, so it lines up with the others.
      text += fmt::format("{}\n{:<{}}{}\n", l.synopsis, "", kDescriptionColumn, l.description);
    }
  }
  return text;
}

// Picks the subcommand by its first word and passes on the rest. Flags must follow that word, and
// "ls" works as a second name for list though the usage text does not show it.
base::Error CmdPlan(const base::Context& ctx, const Args& args) {
  if (args.empty()) return UsageError(planUsageLine());
  const std::string& word = args[0];
  const Args rest(args.begin() + 1, args.end());
  if (word == "create") return CmdPlanCreate(rest);
  if (word == "validate") return CmdPlanValidate(rest);
  if (word == "diff") return CmdPlanRun(ctx, "plan diff", rest, true);
  if (word == "apply") return CmdPlanRun(ctx, "plan apply", rest, false);
  if (word == "list" || word == "ls") return CmdPlanList(rest);
  return UsageError(fmt::format("unknown plan command {}\n{}", base::Quote(word), planUsageLine()));
}

// The short form of plan apply. The name it passes is what makes --dry-run available in
// CmdPlanRun.
base::Error CmdApply(const base::Context& ctx, const Args& args) {
  return CmdPlanRun(ctx, "apply", args, false);
}

}  // namespace qob::cmd::qob
