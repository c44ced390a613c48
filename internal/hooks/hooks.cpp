/*
 * Runs the configured hook programs when something happens to a package. Fire passes an Info to
 * the process-wide Runner stored by Set, and does nothing when there is none. Runner::Run selects
 * hooks by event and package, encodes the Info once as JSON, and RunOne starts each program in
 * turn with that text on standard input and QOB_* variables in its environment. A failing
 * pre-install hook ends the run at once; for other events the remaining hooks still run and the
 * failures are returned together.
 */
#include "internal/hooks/hooks.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/exec.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/strings.hpp"

namespace qob::hooks {

namespace {

std::string JoinedEvents() { return base::Join({Events.begin(), Events.end()}, ", "); }

// The process-wide runner; written once before other threads start.
std::optional<Runner>& CurrentRunner() {
  static std::optional<Runner> runner;
  return runner;
}

// The environment of a hook: the pass-through variables that have a value,
// then the fixed QOB_* entries (which win over a pass-through of the same
// name, as later entries do).
std::vector<std::string> HookEnv(const Runner& r, const Hook& h, const Info& i) {
  // The runner's own Getenv, when set, replaces the process environment. An unset variable reads
  // as empty, so the filter below drops unset and empty variables alike.
  auto lookup = [&](const std::string& name) -> std::string {
    if (r.Getenv) return r.Getenv(name);
    return base::exec::Getenv(name).value_or("");
  };
  std::vector<std::string> env;
  auto pass = [&](const std::string& name) {
    std::string value = lookup(name);
    if (!value.empty()) env.push_back(name + "=" + value);
  };
  for (std::string_view name : baseEnv) pass(std::string(name));
  for (const std::string& name : h.Env) pass(name);
  env.push_back("QOB_HOOK=1");
  env.push_back("QOB_HOOK_EVENT=" + i.Event);
  env.push_back("QOB_PACKAGE=" + i.Package);
  env.push_back("QOB_VERSION=" + i.Version);
  env.push_back("QOB_PREVIOUS_VERSION=" + i.PreviousVersion);
  env.push_back("QOB_PACKAGE_TYPE=" + i.Type);
  env.push_back("QOB_PLATFORM=" + i.Platform);
  env.push_back("QOB_REFERENCE=" + i.Reference);
  env.push_back("QOB_STORE_PATH=" + i.StorePath);
  env.push_back("QOB_BUNDLE_PATH=" + i.BundlePath);
  env.push_back("QOB_PROFILE=" + i.Profile);
  env.push_back("QOB_SCOPE=" + (i.Scope.empty() ? r.Scope : i.Scope));
  return env;
}

// Runs one hook with the encoded description on its standard input.
base::Error RunOne(const base::Context& ctx, const Runner& r, const Hook& h, const Info& i,
                   const std::string& input) {
  // Repeats the test in Validate because Run[0] and begin() + 1 below need at least one element.
  if (h.Run.empty() || h.Run[0].empty()) return base::Errorf("{} hook: run is empty", h.Event);
  // Zero means that no timeout was configured and selects DefaultTimeout.
  const base::Duration limit = h.Timeout > base::Duration::zero() ? h.Timeout : DefaultTimeout;
  auto [run_ctx, cancel] = base::WithTimeout(ctx, limit);

  base::Error err;
  std::string program = h.Run[0];
  // Only a bare name is searched for; anything with a slash is used as written. A failed search
  // skips the start but still passes through cancel() below.
  if (program.find('/') == std::string::npos) {
    base::Result<std::string> found = base::exec::LookPath(program);
    if (found) {
      program = *found;
    } else {
      err = found.error();
    }
  }
  if (!err) {
    // For run [tool, -v] the path is the file found, args is just "-v", and arg0 stays "tool" as
    // configured.
    base::exec::Command cmd{.path = program,
                            .args = std::vector<std::string>(h.Run.begin() + 1, h.Run.end()),
                            .arg0 = h.Run[0]};
    cmd.env = HookEnv(r, h, i);
    cmd.stdin_from = base::exec::Input::Bytes(input);
    if (r.Output != nullptr) {
      cmd.stdout_to = base::exec::Output::To(r.Output);
      cmd.stderr_to = base::exec::Output::To(r.Output);
    } else {
      // Without an Output both streams go to standard error, so a hook's text does not mix with
      // what the command itself prints on standard output.
      cmd.stdout_to = base::exec::Output::Fd(2);
      cmd.stderr_to = base::exec::Output::Fd(2);
    }
    cmd.wait_delay = r.WaitDelay;
    err = base::exec::Run(run_ctx, cmd);
  }
  // The deadline is read before cancel() ends the context, and it takes precedence over err, so
  // the message names the limit instead of how the program ended.
  const bool timed_out = base::Is(run_ctx.Err(), base::ErrDeadlineExceeded);
  cancel();
  if (timed_out) return base::Errorf("timed out after {}", base::FormatDuration(limit));
  return err;
}

}  // namespace

bool IsEvent(std::string_view word) {
  return std::find(Events.begin(), Events.end(), word) != Events.end();
}

base::Error Hook::Validate() const {
  if (!IsEvent(Event)) {
    return base::Errorf("unknown hook event {} (one of {})", base::Quote(Event), JoinedEvents());
  }
  if (Run.empty() || Run[0].empty()) return base::Errorf("{} hook: run is empty", Event);
  if (!Match.empty()) {
    // Matching against an empty name only tests the pattern's syntax: the yes or no is ignored,
    // the error is not.
    if (base::Result<bool> ok = base::path::Match(Match, ""); !ok) {
      return base::Errorf("{} hook: bad match {}: {}", Event, base::Quote(Match), ok.error());
    }
  }
  if (Timeout < base::Duration::zero()) return base::Errorf("{} hook: negative timeout", Event);
  return {};
}

// An empty pattern covers every package. A malformed one matches none, without an error, which is
// why Validate reports it.
bool Hook::Matches(std::string_view package) const {
  if (Match.empty()) return true;
  base::Result<bool> ok = base::path::Match(Match, package);
  return ok && *ok;
}

base::json::Value ToJSON(const Hook& h) {
  base::json::Value v = base::json::Value::object();
  v["event"] = h.Event;
  base::json::PutIfNotEmpty(v, "match", h.Match);
  v["run"] = h.Run;
  base::json::PutIfNotEmpty(v, "env", h.Env);
  // Written as the bare tick count of base::Duration, and left out when zero, where the default
  // applies.
  if (h.Timeout != base::Duration::zero()) v["timeout"] = h.Timeout.count();
  v["source"] = h.Source;
  return v;
}

base::json::Value ToJSON(const Info& i) {
  base::json::Value v = base::json::Value::object();
  v["event"] = i.Event;
  v["package"] = i.Package;
  v["version"] = i.Version;
  // Empty values are left out of the JSON, whereas HookEnv sets its QOB_* variables even when they
  // are empty.
  auto optional = [&](const char* key, const std::string& value) {
    if (!value.empty()) v[key] = value;
  };
  optional("previous_version", i.PreviousVersion);
  optional("type", i.Type);
  optional("platform", i.Platform);
  optional("reference", i.Reference);
  optional("store_path", i.StorePath);
  optional("bundle_path", i.BundlePath);
  optional("profile", i.Profile);
  v["scope"] = i.Scope;
  if (!i.Files.empty()) {
    base::json::Value files = base::json::Value::array();
    for (const File& f : i.Files) {
      base::json::Value file = base::json::Value::object();
      file["path"] = f.Path;
      file["digest"] = f.Digest;
      file["mode"] = f.Mode;
      files.push_back(std::move(file));
    }
    v["files"] = std::move(files);
  }
  return v;
}

// Keeps the configured order, which is the order the hooks run in. A disabled runner selects
// nothing, so Run then succeeds without starting a program.
std::vector<Hook> Runner::For(std::string_view event, std::string_view package) const {
  std::vector<Hook> out;
  if (Disabled) return out;
  for (const Hook& h : Hooks) {
    if (h.Event == event && h.Matches(package)) out.push_back(h);
  }
  return out;
}

base::Error Runner::Run(const base::Context& ctx, Info info) const {
  const std::vector<Hook> selected = For(info.Event, info.Package);
  if (selected.empty()) return {};
  // Filled in before encoding, so the JSON and QOB_SCOPE agree; info is taken by value so the
  // caller's copy stays unchanged.
  if (info.Scope.empty()) info.Scope = Scope;
  base::Result<std::string> input =
      base::json::Encode(ToJSON(info), {.escape_html = true, .indent = false});
  if (!input) return input.error();

  std::vector<base::Error> failures;
  for (const Hook& h : selected) {
    base::Error err = RunOne(ctx, *this, h, info, *input);
    // Called for successes too, and before the pre-install return, so the hook that stops an
    // install is also reported.
    if (Report) Report(ctx, info, h, err);
    if (!err) continue;
    base::Error wrapped =
        base::Errorf("{} hook {} (from {}) for {}@{}: {}", info.Event,
                     h.Run.empty() ? "" : h.Run[0], h.Source, info.Package, info.Version, err);
    // Later hooks are not started, and the caller gets this one error.
    if (info.Event == "pre-install") return wrapped;
    failures.push_back(std::move(wrapped));
  }
  return base::Join(std::move(failures));
}

// One execute bit of owner, group or others is enough: 0755 & 0111 is nonzero, 0644 & 0111 is
// zero. Directories are excluded although they carry such bits.
bool IsExecutable(const struct stat& info) {
  return S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// Passing nullopt removes the runner. A pointer obtained earlier from Current refers to this same
// storage, so do not call Set while a hook runs.
void Set(std::optional<Runner> runner) { CurrentRunner() = std::move(runner); }

const Runner* Current() {
  const std::optional<Runner>& r = CurrentRunner();
  return r ? &*r : nullptr;
}

base::Error Fire(const base::Context& ctx, const Info& info) {
  const Runner* r = Current();
  if (r == nullptr) return {};
  return r->Run(ctx, info);
}

}  // namespace qob::hooks
