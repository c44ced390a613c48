#pragma once

// The "config" command that every program of the product family offers for
// its own settings file, with the same words, flags, messages and exit
// codes everywhere: create, validate, upgrade, path and show.
//
// A program describes its settings file once in a Spec and hands each
// invocation to Run with its --config path, the arguments after the word
// "config" and its two output streams. Run prints everything itself and
// returns the exit code; it never ends the process.
//
//   configcmd::Spec program{.Name = "qob", .App = ..., .Filename = "zorvik.yaml", ...};
//   int code = configcmd::Run(program, config_flag, args, out, err);
//
// File mode (no Layered): the command works on one file, the first existing
// layer of the layered resolver's search. Layered mode: the program supplies
// its own layers and loader, and path, validate and show describe the merged
// result.
//
// Settings files may hold registry passwords: create writes a new file with
// mode 0600 (directories it makes 0700), upgrade --write keeps the file's
// mode and owner; both write a temporary file beside the target and rename
// it into place, so a failure leaves the old file (or none) as it was, and
// create never replaces an existing file without --force. A target that is
// a symbolic link is replaced where the link points.
//
// Run holds no state; concurrent calls with different writers are safe.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/application.hpp"
#include "core/base/error.hpp"
#include "core/base/io.hpp"
#include "core/config/config.hpp"
#include "core/config/schema.hpp"
#include "core/configcmd/effective.hpp"
#include "core/configcmd/upgrade.hpp"

namespace qob::core::configcmd {

// The exit codes Run returns; there are no others.
inline constexpr int ExitOK = 0;
inline constexpr int ExitProblem = 1;
inline constexpr int ExitUsage = 2;

// What Find and a layered Load wrap when no settings file exists.
inline const base::Error ErrNotFound = base::Sentinel("no configuration file found");

// The sub-command words, in the order shell completion offers them.
inline const std::vector<std::string> Subcommands = {"create", "validate", "upgrade", "path",
                                                     "show"};

// The layered mode's functions.
struct Layered {
  // All layers for the explicit path, highest priority first ("path").
  std::function<base::Result<std::vector<LayerInfo>>(const std::string& explicit_path)> Layers;
  // The merged settings ("validate", "show"); fails with an error wrapping
  // ErrNotFound when no layer exists.
  std::function<base::Result<Effective>(const std::string& explicit_path)> Load;
  // The unknown options of the loaded layers; empty: each existing layer's
  // file is scanned against the Spec's Schema.
  std::function<base::Result<std::vector<UnknownKey>>(const Effective&)> Unknown;
  // Checks the merged settings as YAML; empty bytes stand for the built-in
  // defaults. May be empty.
  std::function<base::Error(std::string_view merged_yaml)> Validate;
  // Whether the program reads a dotted key. May be empty.
  UsedFunc Used;
};

// The description of one program's settings file.
struct Spec {
  std::string Name;       // the program's command word, first word of the messages
  Application App;        // whose configuration directories are searched
  std::string Filename;   // base name of the file; empty: Name + ".yaml"
  bool Optional = false;  // the program runs without any settings file
  bool None = false;      // the program has no settings file at all
  std::string Minimal;    // the minimal starter file
  std::string Full;       // the fully commented reference file
  // Checks the settings at a path; an empty path means no file, the
  // built-in defaults. May be empty.
  std::function<base::Error(const std::string& path)> Validate;
  // The settings record's description, for unknown options, upgrade and
  // the known-key test; null for none. Must outlive every call.
  const config::Schema* Schema = nullptr;
  // Applied after the explicit path, the file name and expansion off.
  std::vector<config::Option> Options;
  // Present: the layered mode.
  std::shared_ptr<const configcmd::Layered> Layered;
  // The usage text's help of "show" for a program that answers "config
  // show" with a view of its own (lines after the first indented by 11
  // blanks); empty: the help of the show this package prints.
  std::string ShowHelp;
};

// Runs "config <args...>" and returns ExitOK, ExitProblem or ExitUsage.
// Messages go to out and err as the command prints them; both writers are
// flushed before it returns.
int Run(const Spec& program, const std::string& explicit_path, const std::vector<std::string>& args,
        base::Writer& out, base::Writer& err);

// The resolver's full layer list for the file, highest priority first,
// including its error ("config: explicit path <p> does not exist"); a
// failure to build the resolver is "config: <cause>".
base::Result<std::vector<config::Layer>> Layers(const Spec& program,
                                                const std::string& explicit_path);

// The file the program would use: the selected layer. Without one, an
// error wrapping ErrNotFound that names the command to create one and
// lists every searched path.
base::Result<config::Layer> Find(const Spec& program, const std::string& explicit_path);

// The unknown options of the effective settings: the layered Unknown
// function's when there is one; none without a Schema; otherwise each
// existing layer's file, lowest priority first, each key naming its layer.
// The first read or parse error is returned.
base::Result<std::vector<UnknownKey>> UnknownIn(const Spec& program, const Effective& e);

// The effective user id that decides create's default target (root: the
// system directory). Replaceable for tests; set it before use, on one
// thread.
extern std::function<unsigned()> effectiveUserID;

}  // namespace qob::core::configcmd
