// Running vars and build steps: argument vectors, working directories, the
// allow-listed environment, output routing and declared outputs.

#include "internal/build/steps.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"

namespace qob::build {

namespace {

namespace exec = base::exec;

// Writes a verbose line; a failing progress writer does not fail the build.
void Announce(const Options& o, const std::string& line) {
  // Verbose may be set without a Stderr; the line is then dropped. Callers test o.Verbose
  // themselves before they format a line.
  if (o.Stderr == nullptr) return;
  (void)o.Stderr->Write(line);
  (void)o.Stderr->Flush();
}

exec::Output Sink(base::Writer* writer) {
  return writer != nullptr ? exec::Output::To(writer) : exec::Output::Discard();
}

// The recipe directory joined with a step's or var's workdir. The join is
// lexical, and a leading "/" of workdir keeps it below the recipe directory.
std::string WorkDir(const std::string& recipeDir, std::string_view workdir) {
  while (workdir.starts_with('/')) workdir.remove_prefix(1);
  // With "/r" as the recipe directory, "sub", "/sub" and "x/../sub" all give "/r/sub", the last
  // one even when x does not exist.
  return base::path::Join({recipeDir, workdir});
}

// The command for a rendered argument vector: a bare program name is looked
// up in this process's PATH (absolute entries only); a name with "/" is used
// as written, relative to dir.
base::Result<exec::Command> Prepare(std::vector<std::string> argv, std::string dir,
                                    std::vector<std::string> env, const Options& o) {
  // This check must stay ahead of argv[0] and argv.begin() + 1, which need at least one element.
  if (argv.empty()) return std::unexpected(base::NewError("exec: no command"));
  exec::Command cmd;
  // The test looks at the rendered name, so a template value that brings in a "/" also turns the
  // PATH lookup off.
  if (argv[0].find('/') == std::string::npos) {
    base::Result<std::string> found = exec::LookPath(argv[0]);
    if (!found) return std::unexpected(found.error());
    cmd.path = std::move(*found);
  } else {
    cmd.path = argv[0];
  }
  // The program sees its name as the recipe wrote it, even when path holds the looked-up file:
  // "true" stays "true". Copied, not moved, because argv[0] is not part of the range below.
  cmd.arg0 = argv[0];
  cmd.args.assign(std::make_move_iterator(argv.begin() + 1), std::make_move_iterator(argv.end()));
  cmd.env = std::move(env);
  cmd.dir = std::move(dir);
  cmd.stdin_from = exec::Input::Null();
  cmd.stderr_to = Sink(o.Stderr);
  // A process the program leaves behind (a compile server, a daemon) may
  // keep its streams open: the program's own end decides the result.
  cmd.release_pipes_at_exit = true;
  // Standard output is still unset here. The caller picks it before exec::Run: runStep takes
  // o.Stdout, resolveVars captures into a string.
  return cmd;
}

// Each element is rendered by itself and stays one argument, so a value with blanks in it is not
// split.
std::vector<std::string> RenderAll(const std::vector<std::string>& values,
                                   const platform::Platform& p, const recipe::Vars& vars) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const std::string& v : values) out.push_back(recipe::RenderTemplate(v, p, vars));
  return out;
}

}  // namespace

base::Result<std::string> absPath(std::string_view path) {
  if (base::path::IsAbs(path)) return base::path::Clean(path);
  char buf[PATH_MAX];
  // Reached only for a relative path; an absolute one succeeds even when the working directory
  // cannot be read.
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return std::unexpected(base::fs::MakePathError("getwd", ".", errno));
  }
  return base::path::Join({buf, path});
}

std::string stepLabel(const recipe::Step& s) {
  if (!s.Name.empty()) return s.Name;
  std::string label;
  // The elements are taken unrendered, so a label shows template text such as {{.OS}} as the
  // recipe has it.
  for (const std::string& arg : s.Run) {
    if (!label.empty()) label.push_back(' ');
    label.append(arg);
  }
  return label;
}

std::vector<std::string> stepEnv(const std::vector<std::string>& global,
                                 const std::vector<std::string>& own, const platform::Platform& p,
                                 const recipe::Vars& vars) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string_view name, std::string_view value) {
    // A name that is already taken is ignored, which makes the order of the add calls below the
    // order of precedence.
    if (!seen.emplace(name).second) return;
    std::string entry(name);
    entry.push_back('=');
    entry.append(value);
    out.push_back(std::move(entry));
  };
  for (const std::vector<std::string>* list : {&own, &global}) {
    for (const std::string& entry : *list) {
      // The first "=" splits the entry: "A=b=c" is the name A with the value "b=c". Only the value
      // is rendered.
      const std::size_t eq = entry.find('=');
      if (eq != std::string::npos) {
        add(std::string_view(entry).substr(0, eq),
            recipe::RenderTemplate(std::string_view(entry).substr(eq + 1), p, vars));
      } else if (std::optional<std::string> value = exec::Getenv(entry)) {
        // An unset variable never reaches add, so its name stays free: with a bare X in own, X
        // unset and "X=a" in global, the result is "X=a". A variable set to "" is passed on as
        // "X=".
        add(entry, *value);
      }
    }
  }
  // Added after both lists, so a recipe can set its own GOOS or GOARCH. The variant is not passed
  // on.
  if (!p.Empty()) {
    add("GOOS", p.OS);
    add("GOARCH", p.Arch);
  }
  // Last in line, so that a PATH, HOME or TMPDIR entry of the recipe replaces the process's value.
  for (std::string_view name : baseEnvNames) {
    if (std::optional<std::string> value = exec::Getenv(name)) add(name, *value);
  }
  // Names are unique by now, so sorting cannot change which value wins; it only makes the order
  // independent of the layers.
  std::ranges::sort(out);
  return out;
}

base::Error runStep(const base::Context& ctx, const std::string& recipeDir,
                    const std::vector<std::string>& global, const recipe::Step& s, const Options& o,
                    const recipe::Vars& vars) {
  const platform::Platform& p = o.Platform;
  const std::string dir = WorkDir(recipeDir, s.Workdir);
  base::Result<exec::Command> cmd =
      Prepare(RenderAll(s.Run, p, vars), dir,
              stepEnv(global, recipe::EnvFor(s.Env, s.PlatformEnv, p), p, vars), o);
  if (!cmd) return cmd.error();
  cmd->stdout_to = Sink(o.Stdout);
  if (base::Error err = exec::Run(ctx, *cmd)) return err;

  // Reached only after the program succeeded. The check is for existence alone: an empty file, a
  // directory or a file that was there before the run passes, while a link to a missing target
  // fails, since stat follows links.
  for (const std::string& declared : s.Outputs) {
    std::string path = recipe::RenderTemplate(declared, p, vars);
    // A relative output starts from the step's working directory, not from the recipe directory:
    // "made" with the workdir "sub" means sub/made.
    if (!path.starts_with('/')) path = base::path::Join({dir, path});
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      return base::Errorf("declared output {} was not produced: {}", base::Quote(declared),
                          base::fs::MakePathError("stat", path, errno));
    }
  }
  return {};
}

base::Error runStepLoop(const base::Context& ctx, const std::vector<recipe::Step>& steps,
                        const std::string& recipeDir, const std::vector<std::string>& global,
                        const Options& o, const recipe::Vars& vars) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string label = stepLabel(steps[i]);
    if (o.Verbose) Announce(o, fmt::format("-> step {}/{}: {}\n", i + 1, steps.size(), label));
    // The first failure ends the loop: later steps are neither announced nor run, and files made
    // by earlier steps stay.
    if (base::Error err = runStep(ctx, recipeDir, global, steps[i], o, vars)) {
      return base::Errorf("build step {} ({}): {}", i, label, err);
    }
  }
  return {};
}

base::Result<recipe::Vars> resolveVars(const base::Context& ctx, const std::string& recipeDir,
                                       const std::vector<std::string>& global,
                                       const std::vector<recipe::VarSpec>& specs,
                                       const Options& o) {
  const platform::Platform& p = o.Platform;
  recipe::Vars vars;
  for (const recipe::VarSpec& v : specs) {
    if (o.Verbose) Announce(o, fmt::format("-> var {}\n", v.Name));
    // Capture gets a pointer to this string, so it is declared before the command and outlives the
    // run.
    std::string out;
    base::Result<exec::Command> cmd =
        Prepare(RenderAll(v.Run, p, vars), WorkDir(recipeDir, v.Workdir),
                stepEnv(global, recipe::EnvFor(v.Env, v.PlatformEnv, p), p, vars), o);
    // A failed preparation and a failed run meet in err, so both get the same "var NAME" prefix
    // below.
    base::Error err = cmd ? base::Error{} : cmd.error();
    if (!err) {
      cmd->stdout_to = exec::Output::Capture(&out);
      err = exec::Run(ctx, *cmd);
    }
    if (err) return std::unexpected(base::Errorf("var {}: {}", v.Name, err));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // Stored only after the run, so a var's own templates cannot see its value. Just the line
    // breaks at the end are gone: " a\nb \n" is kept as " a\nb ".
    vars[v.Name] = std::move(out);
  }
  return vars;
}

base::Error RunSteps(const base::Context& ctx, const std::string& recipeDir,
                     const recipe::Recipe& r, const Options& o, const recipe::Vars& vars) {
  // Ordering comes before any program starts, so a dependency cycle leaves the recipe directory
  // untouched.
  base::Result<std::vector<recipe::Step>> steps = r.Build.OrderedSteps();
  if (!steps) return steps.error();
  return runStepLoop(ctx, *steps, recipeDir, recipe::EnvFor(r.Env, r.PlatformEnv, o.Platform), o,
                     vars);
}

base::Result<recipe::Vars> ResolveVars(const base::Context& ctx, const std::string& recipeDir,
                                       const recipe::Recipe& r, const Options& o) {
  base::Result<std::string> dir = absPath(recipeDir);
  if (!dir) return std::unexpected(dir.error());
  // Platform keeps its empty default, so stepEnv adds no GOOS or GOARCH. Stdout stays null, which
  // loses nothing because resolveVars captures each var's output.
  const Options neutral{.Stderr = o.Stderr, .Verbose = o.Verbose};
  return resolveVars(ctx, *dir, r.Env, r.Vars, neutral);
}

}  // namespace qob::build
