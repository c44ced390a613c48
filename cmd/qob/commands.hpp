#pragma once

// The commands of the qob program: one function per command word of the
// command table (command_table.cpp), defined in its cmd_<word>.cpp file. A
// command function receives the arguments after its word, parses its own options,
// prints its result and returns an error whose exit code the entry uses
// (cliutil::ExitCode); it never ends the process itself. Commands run one
// per process, on the main thread, after the start-up has set the values of
// globals.hpp.

#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"

namespace qob::cmd::qob {

// The argument list of a command (after its word).
using Args = std::vector<std::string>;

// Returned by commands that printed their own failure; never printed.
inline const base::Error ErrSilent = base::Sentinel("(reported above)");

// Runs the command named by args[0] with the rest; args is not empty. An
// unknown word is a coded error 2.
base::Error Dispatch(const base::Context& ctx, const Args& args);

// Authoring and publishing.
base::Error CmdInit(const Args& args);
base::Error CmdBuild(const base::Context& ctx, const Args& args);
base::Error CmdInspect(const Args& args);
base::Error CmdInstaller(const base::Context& ctx, const Args& args);
// word is "push", "release" or "publish".
base::Error CmdPush(const base::Context& ctx, const std::string& word, const Args& args);
base::Error CmdAttest(const base::Context& ctx, const Args& args);

// Registries and credentials.
base::Error CmdLogin(const base::Context& ctx, const Args& args);
base::Error CmdLogout(const base::Context& ctx, const Args& args);
base::Error CmdPull(const base::Context& ctx, const Args& args);
base::Error CmdRegistry(const base::Context& ctx, const Args& args);
// The tolvarn user administration under "registry zorvik user" and its
// alias "registry user" (cmd_registry_admin.cpp).
base::Error CmdRegistryZorvik(const base::Context& ctx, const Args& args);
base::Error CmdRegistryUser(const base::Context& ctx, const Args& args);
// Published artifacts: tags, copies, moves (cmd_tag.cpp) and the listings
// of search and available (cmd_search.cpp).
base::Error CmdTag(const base::Context& ctx, const Args& args);
base::Error CmdCopy(const base::Context& ctx, const Args& args);
base::Error CmdMove(const base::Context& ctx, const Args& args);
base::Error CmdSearch(const base::Context& ctx, const Args& args);
base::Error CmdAvailable(const base::Context& ctx, const Args& args);
base::Error CmdDockerConfig(const base::Context& ctx, const Args& args);
base::Error CmdTrust(const base::Context& ctx, const Args& args);

// Installing and the local state.
base::Error CmdInstall(const base::Context& ctx, const Args& args);
base::Error CmdUpgrade(const base::Context& ctx, const Args& args);
base::Error CmdRemove(const base::Context& ctx, const Args& args);
base::Error CmdUse(const Args& args);
base::Error CmdDeploy(const base::Context& ctx, const Args& args);
base::Error CmdUndeploy(const Args& args);
base::Error CmdDeployments(const Args& args);
base::Error CmdEnv(const Args& args);
base::Error CmdList(const Args& args);
base::Error CmdOutdated(const base::Context& ctx, const Args& args);
base::Error CmdUpdate(const base::Context& ctx, const Args& args);
base::Error CmdPin(const Args& args);
base::Error CmdUnpin(const Args& args);
base::Error CmdLink(const Args& args);
base::Error CmdProfile(const Args& args);
base::Error CmdPrune(const Args& args);
base::Error CmdCache(const Args& args);
base::Error CmdSetup(const base::Context& ctx, const Args& args);
base::Error CmdPlan(const base::Context& ctx, const Args& args);
base::Error CmdApply(const base::Context& ctx, const Args& args);

// Configuration and the program itself.
base::Error CmdHooks(const base::Context& ctx, const Args& args);
base::Error CmdConfig(const Args& args);
base::Error CmdCompletion(const Args& args);
base::Error CmdDoctor(const base::Context& ctx, const Args& args);
base::Error CmdManual(const base::Context& ctx, const Args& args);

// The interactive front ends.
base::Error CmdBrowse(const base::Context& ctx, const Args& args);
base::Error CmdTUI(const base::Context& ctx, const Args& args);
base::Error CmdGUI(const base::Context& ctx, const Args& args);
base::Error CmdServe(const base::Context& ctx, const Args& args);

}  // namespace qob::cmd::qob
