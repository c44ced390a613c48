// qob completion: a shell completion script from the command table.

#include "cmd/qob/command_record.hpp"
#include "cmd/qob/commands.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/program_info.hpp"
#include "core/completion/completion.hpp"
#include "internal/cliutil/coded.hpp"
#include "qobmanual/qobmanual.hpp"

namespace qob::cmd::qob {
// Prints a shell completion script for qob. CompletionTree joins the command table with the
// manual's topic slugs, and CmdCompletion hands that tree to the shared completion runner, which
// writes to Stdout.
std::vector<std::string> ManualTopicSlugs() {
  std::vector<std::string> slugs;
  for (const qobmanual::ManualTopic& t : qobmanual::ManualTopics()) slugs.push_back(t.Slug);
  return slugs;
}

core::completion::Tree CompletionTree() { return CompletionTreeOf(Commands(), ManualTopicSlugs()); }

base::Error CmdCompletion(const Args& args) {
  base::Error err = core::completion::Run("qob", CompletionTree(), args, Stdout());
  (void)Stdout().Flush();
  // Any failure of the runner becomes a usage error that carries over only its message.
  if (err) return UsageError(err.message());
  return {};
}

}  // namespace qob::cmd::qob
