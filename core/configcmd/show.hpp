#pragma once

// The sub-commands that describe the effective settings: show in both
// modes, and path and validate in the layered mode. Each takes what Run
// got and returns the exit code. Internal to package configcmd.

#include <functional>
#include <string>
#include <vector>

#include "core/base/io.hpp"
#include "core/configcmd/configcmd.hpp"

namespace qob::core::configcmd::internal {

// Writes text and a line feed; write errors are not reported.
void Print(base::Writer& w, const std::string& text);

// Whether a missing file is fine: an optional program, no --config, and
// err wraps ErrNotFound.
bool NoFileIsFine(const Spec& program, const std::string& explicit_path, const base::Error& err);

// The effective settings: the layered Load, or in the file mode the file
// Find selects, read alone, every leaf's origin its path. Errors of Find,
// Load and the read are returned unchanged.
base::Result<Effective> effective(const Spec& program, const std::string& explicit_path);

// The report of an optional program that has no settings file: check (may
// be empty) is asked about the built-in defaults.
int reportDefaults(const Spec& program, const std::function<base::Error()>& check,
                   base::Writer& out, base::Writer& err);

int show(const Spec& program, const std::string& explicit_path,
         const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int layeredPath(const Spec& program, const std::string& explicit_path, base::Writer& out,
                base::Writer& err);
int layeredValidate(const Spec& program, const std::string& explicit_path, base::Writer& out,
                    base::Writer& err);

}  // namespace qob::core::configcmd::internal
