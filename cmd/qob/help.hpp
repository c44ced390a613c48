#pragma once

// The help texts of the qob program: the general usage, the per-command
// help that the entry answers for a help flag (both from the command
// table, command_record.hpp), and the usage texts that commands share with
// it. Single-threaded, like the
// command that calls them.

#include <optional>
#include <string>
#include <string_view>

#include "cmd/qob/commands.hpp"

namespace qob::cmd::qob {

// Prints the general usage text on standard output.
void Usage();
// The per-command help text for args (the command word first), when one of
// the help flags that the table looks at is present.
std::optional<std::string> CommandHelp(const Args& args);
// "-h", "--h", "-help", "--help" and the like: "h" or "help" behind dashes.
bool IsHelpFlag(std::string_view arg);

// The usage lines of the subcommand families and of the subcommands
// without options, shared by their commands' usage errors and their help
// in the command table.
inline constexpr std::string_view kTrustKeyUsage = "usage: qob trust key <export|import> ...";
inline constexpr std::string_view kTrustPolicyUsage =
    "usage: qob trust policy <show|require|allow|disallow> ...";
inline constexpr std::string_view kTrustRequireUsage = "usage: qob trust policy require <on|off>";
inline constexpr std::string_view kKnownKeysUsage =
    "usage: qob trust known-keys <show|add|remove|forget> ...";
inline constexpr std::string_view kRegistryRemoveUsage = "usage: qob registry remove <name>";
inline constexpr std::string_view kRegistryRenameUsage =
    "usage: qob registry rename <old-name> <new-name>";
inline constexpr std::string_view kRegistryUseUsage = "usage: qob registry use <name>";
inline constexpr std::string_view kRegistryUserUsage =
    "usage: qob registry zorvik user <list|add|remove|password|grant|revoke> ...";
inline constexpr std::string_view kRegistryUserRemoveUsage =
    "usage: qob registry zorvik user remove [<registry>] <name>";

// The help text of qob plan (cmd_plan.cpp).
std::string PlanUsage();
// The usage text of the attest command, also its per-command help
// (cmd_attest.cpp).
std::string_view AttestUsage();

}  // namespace qob::cmd::qob
