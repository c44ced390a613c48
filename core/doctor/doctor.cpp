/*
 * Collects paths and checks into a Report and prints it for a doctor command. AddPaths asks the
 * directory resolver for locations and hands each to AddPath, which examines the file system at
 * that moment; Check and Add append results the caller has already worked out. Run reads the
 * arguments, has Write render the report through Text or ToJSON, and then derives the exit code
 * from Problems. Rows appear in the order they were added, and printing does not change the
 * report.
 */
#include "core/doctor/doctor.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/base/json.hpp"
#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"
#include "core/paths/resolver.hpp"

namespace qob::core::doctor {
namespace {

// The path with every symbolic link resolved, when that succeeds.
std::optional<std::string> Resolved(const std::string& path) {
  // With a null buffer realpath allocates the result by malloc, so it must be released by free,
  // not delete.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real == nullptr) return std::nullopt;
  return std::string(real.get());
}

// Lines of cells, every cell but a line's last padded to the widest cell
// of its column plus two blanks.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()), 0);
    // The last cell is left out, so a long note does not widen anything. Writing k + 1 < size
    // instead of k < size - 1 keeps an empty row from wrapping around. Widths count characters,
    // not bytes, so text beyond ASCII stays aligned.
    for (std::size_t k = 0; k + 1 < row.size(); ++k) {
      widths[k] = std::max(widths[k], base::RuneCount(row[k]) + 2);
    }
  }
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t k = 0; k < row.size(); ++k) {
      out += row[k];
      // Cannot wrap below zero: the first pass made the width at least two more than this cell's
      // count.
      if (k + 1 < row.size()) out.append(widths[k] - base::RuneCount(row[k]), ' ');
    }
    out += '\n';
  }
  return out;
}

const char* YesNo(bool b) { return b ? "yes" : "no"; }

std::string Text(const Report& r) {
  std::string out;
  if (!r.Paths.empty()) {
    std::vector<std::vector<std::string>> rows = {{"PATH", "LOCATION", "EXISTS"}};
    for (const Path& p : r.Paths) {
      // An error takes the place of the location, even when a path was given along with it.
      std::string location = !p.Error.empty()    ? "error: " + p.Error
                             : !p.Target.empty() ? p.Path + " -> " + p.Target
                                                 : p.Path;
      rows.push_back({p.Name, std::move(location), YesNo(p.Exists)});
    }
    out += Table(rows) + "\n";
  }
  // Decided over all checks before any row is built, so the header and the rows have the same
  // columns. Without checks both are false and the header is CHECK, OK, NOTE.
  const bool areas =
      std::any_of(r.Checks.begin(), r.Checks.end(), [](const Check& c) { return !c.Area.empty(); });
  const bool hints =
      std::any_of(r.Checks.begin(), r.Checks.end(), [](const Check& c) { return !c.Hint.empty(); });
  auto row = [&](std::string area, std::string name, std::string ok, std::string note,
                 std::string hint) {
    std::vector<std::string> cells;
    if (areas) cells.push_back(std::move(area));
    cells.insert(cells.end(), {std::move(name), std::move(ok), std::move(note)});
    if (hints) cells.push_back(std::move(hint));
    return cells;
  };
  std::vector<std::vector<std::string>> rows = {row("AREA", "CHECK", "OK", "NOTE", "HINT")};
  for (const Check& c : r.Checks) rows.push_back(row(c.Area, c.Name, YesNo(c.OK), c.Note, c.Hint));
  return out + Table(rows);
}

base::json::Value ToJSON(const Report& r) {
  base::json::Value obj = base::json::Value::object();
  base::json::PutIfNotEmpty(obj, "program", r.Program);
  base::json::PutIfNotEmpty(obj, "scope", r.Scope);
  // Set before the loop so that a report without paths still shows [] rather than lacking the key;
  // the checks below do the same.
  obj["paths"] = base::json::Value::array();
  for (const Path& p : r.Paths) {
    // A braced list holding one pair that starts with a string becomes an object with that key,
    // not an array.
    base::json::Value row = {{"name", p.Name}};
    base::json::PutIfNotEmpty(row, "path", p.Path);
    base::json::PutIfNotEmpty(row, "target", p.Target);
    row["exists"] = p.Exists;
    base::json::PutIfNotEmpty(row, "error", p.Error);
    obj["paths"].push_back(std::move(row));
  }
  obj["checks"] = base::json::Value::array();
  for (const Check& c : r.Checks) {
    base::json::Value row = base::json::Value::object();
    base::json::PutIfNotEmpty(row, "area", c.Area);
    row["name"] = c.Name;
    row["ok"] = c.OK;
    base::json::PutIfNotEmpty(row, "note", c.Note);
    base::json::PutIfNotEmpty(row, "hint", c.Hint);
    obj["checks"].push_back(std::move(row));
  }
  return obj;
}

bool HasNonBlank(const std::string& s) {
  return s.find_first_not_of(" \t\n\r\f\v") != std::string::npos;
}

}  // namespace

// An error is tested first, so the path passed with it is recorded but not looked up on disk.
void Report::AddPath(const std::string& name, const std::string& path, const base::Error& err) {
  if (err) {
    Paths.push_back({name, path, "", false, err.message()});
    return;
  }
  if (path.empty()) {
    Paths.push_back({name});
    return;
  }
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as not existing.
  doctor::Path row{name, path, "", ::stat(path.c_str(), &st) == 0, ""};
  // If resolving fails, as for a missing path, the target stays empty. A target is also recorded
  // when just a parent directory is a link.
  if (std::optional<std::string> target = Resolved(path); target && *target != path) {
    row.Target = *target;
  }
  Paths.push_back(std::move(row));
}

void Report::AddPaths(const Application& app) {
  // Set before the resolver is made, so the scope is known even when that fails.
  Scope = app.Scope == core::Scope::SystemScope ? "system" : "user";
  base::Result<paths::Resolver> r = paths::New(app);
  if (!r) {
    AddPath("paths", "", r.error());
    return;
  }
  using Dir = base::Result<std::string> (paths::Resolver::*)() const;
  // Each getter can fail by itself, so the loop gives a failed one its own error row and carries
  // on with the rest.
  const std::pair<const char*, Dir> kDirs[] = {{"config dir", &paths::Resolver::ConfigDir},
                                               {"data dir", &paths::Resolver::DataDir},
                                               {"state dir", &paths::Resolver::StateDir},
                                               {"cache dir", &paths::Resolver::CacheDir},
                                               {"log dir", &paths::Resolver::LogDir}};
  for (const auto& [name, dir] : kDirs) {
    base::Result<std::string> path = ((*r).*dir)();
    if (path) {
      AddPath(name, *path);
    } else {
      AddPath(name, "", path.error());
    }
  }
  // Unlike the directories above, a runtime dir that fails or is empty adds no row at all.
  base::Result<std::string> runtime = r->RuntimeDir();
  if (runtime && !runtime->empty()) AddPath("runtime dir", *runtime);
}

void Report::Check(const std::string& name, bool ok, const std::string& note) {
  Checks.push_back({"", name, ok, note, ""});
}

// The type needs its namespace here, because inside Report the plain name Check means the member
// function.
void Report::Add(const doctor::Check& check) { Checks.push_back(check); }

int Report::Problems() const {
  return static_cast<int>(
      std::count_if(Checks.begin(), Checks.end(), [](const doctor::Check& c) { return !c.OK; }));
}

base::Error Report::Write(base::Writer& w, bool json) const {
  if (!json) return w.Write(Text(*this));
  // Encoded in full before anything is written, so an encoding error leaves the output untouched.
  base::Result<std::string> text = base::json::Encode(ToJSON(*this));
  if (!text) return text.error();
  return w.Write(*text + "\n");
}

int Report::Run(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) const {
  // A name that is empty or blank would leave a gap in the messages; the JSON still carries
  // Program as it is.
  const std::string label = HasNonBlank(Program) ? Program : "program";
  // Each return goes through here so both writers are flushed. Flush errors are dropped because
  // the exit code is already settled.
  auto finish = [&](int code) {
    (void)out.Flush();
    (void)err.Flush();
    return code;
  };
  bool json = false;
  // Arguments are taken from left to right, and the first help or unknown one decides: "-h
  // --bogus" prints the usage and succeeds.
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      (void)out.Write(fmt::format("usage: {} doctor [--json]\n", label));
      return finish(ExitOK);
    }
    if (arg == "-json" || arg == "--json") {
      json = true;
      continue;
    }
    (void)err.Write(
        fmt::format("usage: {} doctor [--json] (unknown argument {})\n", label, base::Quote(arg)));
    return finish(ExitUsage);
  }
  base::Error write_err = Write(out, json);
  // A buffering writer may not notice a failure until it is flushed, so this is done while the
  // error can still change the exit code.
  if (!write_err) write_err = out.Flush();
  if (write_err) {
    (void)err.Write(write_err.message() + "\n");
    return finish(ExitProblems);
  }
  // Counted after the report is out, so failed checks do not cut it short, and reported on err so
  // that JSON on out stays parseable.
  if (int n = Problems(); n > 0) {
    (void)err.Write(fmt::format("{} doctor: {} problem(s) found\n", label, n));
    return finish(ExitProblems);
  }
  return finish(ExitOK);
}

}  // namespace qob::core::doctor
