#pragma once

// Build steps and vars: the programs a recipe runs. A var runs one program
// and keeps what it prints as a value ({{.Vars.NAME}}); a build step runs one
// program for its effect on the recipe directory and may declare outputs
// that must exist afterwards.
//
// Every program is started directly from its rendered argument vector, never
// through a shell: a script must name its interpreter with "#!" (there is no
// fallback to /bin/sh), and a bare program name is looked up only in the
// absolute directories of this process's own PATH (empty and relative
// entries are skipped, so the working directory is never searched; a PATH in
// the step's environment does not change the lookup). The program sees only
// an allow-listed environment (stepEnv) and empty standard input, and is
// killed when the context is cancelled. A program's run ends with the
// program itself: a process it leaves behind that still holds its standard
// output or error neither delays nor fails the step (what the program wrote
// is kept).
//
// Nothing is kept between calls. Vars and steps run one at a time on the
// caller's thread.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/build/options.hpp"
#include "internal/platform/platform.hpp"
#include "internal/recipe/recipe.hpp"

namespace qob::build {

// The process variables every var and step receives when the process has
// them, in this order.
inline constexpr std::array<std::string_view, 3> baseEnvNames = {"PATH", "HOME", "TMPDIR"};

// Orders r's steps (OrderedSteps; its error unchanged) and runs them with
// the global environment list for o.Platform, the recipe directory as given
// and the vars. Packages nothing. r must have passed Recipe::Validate.
base::Error RunSteps(const base::Context& ctx, const std::string& recipeDir,
                     const recipe::Recipe& r, const Options& o, const recipe::Vars& vars);

// r's vars, resolved platform-neutrally: the recipe directory made absolute,
// r's env alone as the global list (platform_env is not consulted), and only
// Stderr and Verbose of o. The same for every platform. r must have passed
// Recipe::Validate.
base::Result<recipe::Vars> ResolveVars(const base::Context& ctx, const std::string& recipeDir,
                                       const recipe::Recipe& r, const Options& o);

// Internal steps, shared with the package builder and exposed to the tests.

// The step loop: runs the ordered steps one after the other. With
// o.Verbose, "-> step %d/%d: %s\n" (1-based) goes to o.Stderr before each.
// A failure ends the loop as "build step %d (%s): %w" (0-based position,
// step label, the step's error).
base::Error runStepLoop(const base::Context& ctx, const std::vector<recipe::Step>& steps,
                        const std::string& recipeDir, const std::vector<std::string>& global,
                        const Options& o, const recipe::Vars& vars);

// Runs one step for o.Platform and checks its declared outputs. The
// program's failure ("exit status N", "signal: killed", a start or lookup
// error) is returned unchanged; a missing output is "declared output %q was
// not produced: %w" (the entry as written, the lookup error).
base::Error runStep(const base::Context& ctx, const std::string& recipeDir,
                    const std::vector<std::string>& global, const recipe::Step& s, const Options& o,
                    const recipe::Vars& vars);

// Resolves the vars in declaration order for o.Platform; each sees the vars
// before it. A failure is "var %s: %w" and discards the vars resolved so far.
base::Result<recipe::Vars> resolveVars(const base::Context& ctx, const std::string& recipeDir,
                                       const std::vector<std::string>& global,
                                       const std::vector<recipe::VarSpec>& specs, const Options& o);

// The environment of a var or step: the own list, then the global list
// (NAME=value rendered for p; a bare NAME passes the process's value when it
// has one), then GOOS and GOARCH of a non-empty p, then baseEnvNames from
// the process; the first entry of a name wins. Sorted by whole entries in
// byte order. Nothing else of the process's environment gets through.
std::vector<std::string> stepEnv(const std::vector<std::string>& global,
                                 const std::vector<std::string>& own, const platform::Platform& p,
                                 const recipe::Vars& vars);

// A step's name, or its run elements joined with single blanks.
std::string stepLabel(const recipe::Step& s);

// path made absolute against this process's working directory and cleaned;
// "" gives the working directory. The only failure is that of getcwd.
base::Result<std::string> absPath(std::string_view path);

}  // namespace qob::build
