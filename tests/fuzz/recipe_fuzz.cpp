// Fuzzes the recipe check report, which editors run on any unsaved text.

#include <cstdlib>

#include "internal/recipe/check.hpp"
#include "internal/recipe/recipe.hpp"
#include "tests/fuzz/driver.hpp"

// Puts each input through two routes that must agree: recipe::Check gives the report, Parse and
// Validate load the recipe. A difference between their verdicts aborts the process.
int main(int argc, char** argv) {
  using namespace qob;
  return tests::fuzz::Main(argc, argv,
                           {.name = "recipe_fuzz",
                            .run =
                                [](std::string_view input) {
                                  // A broken recipe is an expected outcome here, told by Valid and
                                  // Error inside the result, so there is no failure to return on.
                                  const recipe::CheckResult result = recipe::Check(input);
                                  // The report's forms never fail, and validity is what loading
                                  // says.
                                  if (recipe::FormatCheckJSON(result).empty()) std::abort();
                                  if (recipe::FormatCheckText(result, "<stdin>").empty())
                                    std::abort();
                                  // Valid and Error must be opposites. Equal sides mean a valid
                                  // recipe with an error, or an invalid one with no reason given.
                                  if (result.Valid == result.Error.has_value()) std::abort();
                                  base::Result<recipe::Recipe> r = recipe::Parse(input);
                                  if (!r) {
                                    if (result.Valid) std::abort();
                                    return;
                                  }
                                  // Validate gives an error that is true when there is one, so on
                                  // agreement the sides differ: an error (true) stands against
                                  // Valid false, no error (false) against Valid true.
                                  if (static_cast<bool>(r->Validate()) == result.Valid)
                                    std::abort();
                                  // The checks below hold only for a recipe that both routes
                                  // accept.
                                  if (!result.Valid) return;
                                  // A valid recipe's steps have a run order, and rendering is
                                  // total.
                                  if (!r->Build.OrderedSteps()) std::abort();
                                  // Both calls below take the platform as an argument, so they are
                                  // repeated for each one listed.
                                  for (const platform::Platform& p : r->Platforms) {
                                    recipe::Vars vars;
                                    // Each variable's value is a reference to itself: x holds
                                    // "{{.Vars.x}}". A renderer that scanned its own output again
                                    // would meet the same reference each time and not finish.
                                    for (const recipe::VarSpec& v : r->Vars)
                                      vars[v.Name] = "{{.Vars." + v.Name + "}}";
                                    // The results are dropped because a template may be refused
                                    // for good reason; what counts is that each call returns.
                                    for (const recipe::FileSpec& f : r->Files) {
                                      (void)recipe::RenderTemplate(f.Source, p, vars);
                                    }
                                    (void)recipe::EnvFor(r->Env, r->PlatformEnv, p);
                                  }
                                },
                            .dictionary = {"name: ",
                                           "version: ",
                                           "type: pkg",
                                           "type: image",
                                           "type: site",
                                           "platforms: [linux/amd64, linux/arm/v7]",
                                           "platform_env:",
                                           "vars:",
                                           "build:\n  steps:\n",
                                           "needs: [",
                                           "files:\n",
                                           "- source: ",
                                           "target: ",
                                           "installer:\n",
                                           "image:\n",
                                           "packages:",
                                           "{{.Vars.",
                                           "{{.OS}}",
                                           "{{",
                                           "}}",
                                           "&a ",
                                           "*a",
                                           "<<: *a",
                                           "!!str ",
                                           "!!int ",
                                           "0755",
                                           "~",
                                           "[",
                                           "]",
                                           "{",
                                           "}",
                                           "\n  ",
                                           "\n    - ",
                                           ": ",
                                           "\"\\u0000\"",
                                           "'",
                                           "|\n",
                                           "---\n",
                                           "...\n",
                                           "%YAML 1.1\n",
                                           "? "}});
}
