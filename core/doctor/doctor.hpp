#pragma once

// The doctor report of a program of the product family: where its
// directories and files are and whether they exist, and a list of named
// checks that each pass or fail with a one-line note; printed as two
// aligned tables or as JSON, with the exit code of a "doctor [--json]"
// command.
//
//   doctor::Report r{.Program = "qob"};
//   r.AddPaths(app);
//   r.Check("bin/ on PATH", ok, note);
//   return r.Run(args, out, err);
//
// A report is a plain value built on one thread. Building it only looks at
// the file system; nothing here changes it.

#include <string>
#include <vector>

#include "core/application.hpp"
#include "core/base/error.hpp"
#include "core/base/io.hpp"

namespace qob::core::doctor {

inline constexpr int ExitOK = 0;
inline constexpr int ExitProblems = 1;
inline constexpr int ExitUsage = 2;

// One location. JSON: name, path, target, exists, error (empty texts left
// out).
struct Path {
  std::string Name;     // label of the row
  std::string Path;     // the location
  std::string Target;   // where it leads after resolving links, only when different
  bool Exists = false;  // the location could be examined (links followed)
  std::string Error;    // why the location cannot be determined
  friend bool operator==(const doctor::Path&, const doctor::Path&) = default;
};

// One check. JSON: area, name, ok, note, hint (empty texts left out but
// name and ok).
struct Check {
  std::string Area;  // optional group
  std::string Name;  // what is checked
  bool OK = false;   // passed
  std::string Note;  // what was found, or the failure's text
  std::string Hint;  // optional advice
  friend bool operator==(const Check&, const Check&) = default;
};

struct Report {
  std::string Program;  // used in messages; JSON "program", left out when empty
  std::string Scope;    // "user" or "system"; JSON "scope", left out when empty
  std::vector<doctor::Path> Paths;
  std::vector<doctor::Check> Checks;

  // Appends a row: with err, the path as given and err's text; with an
  // empty path, the name alone; otherwise whether the path exists and,
  // when its links resolve to another path, that target.
  void AddPath(const std::string& name, const std::string& path, const base::Error& err = {});
  // Sets Scope from app and appends the directory resolver's rows for it
  // (process environment): config, data, state, cache and log dir, and the
  // runtime dir when there is one; one "paths" error row when the resolver
  // cannot be made.
  void AddPaths(const Application& app);
  // Appends a check without area and hint.
  void Check(const std::string& name, bool ok, const std::string& note);
  void Add(const doctor::Check& check);
  // The number of failed checks.
  int Problems() const;

  // Writes the report as JSON (indented, a final line feed, absent lists
  // as []) or as text: a PATH/LOCATION/EXISTS table and an empty line when
  // there are paths, then the checks under CHECK, OK and NOTE, with AREA
  // first and HINT last when any check has one. Returns the write error.
  base::Error Write(base::Writer& w, bool json) const;

  // The doctor command: "-h", "-help", "--help" print the usage to out
  // (ExitOK, nothing else); "-json", "--json" choose JSON; any other
  // argument prints "usage: <p> doctor [--json] (unknown argument "<a>")"
  // to err (ExitUsage). Then the report goes to out; a write error is
  // printed to err (1); failed checks add "<p> doctor: N problem(s) found"
  // on err (ExitProblems). Both writers are flushed.
  int Run(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) const;
};

}  // namespace qob::core::doctor
