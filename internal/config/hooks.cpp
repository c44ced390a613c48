/*
 * Turns settings files and hook directories into one ordered list of hooks and checks the settings
 * as a whole. HookSources computes the places to look, and LoadHooks walks them in that order,
 * handing each settings file to LoadFileHooks and each hook directory to LoadDirHooks, which
 * append to one shared vector. The order of that vector is therefore the order of the sources.
 * Validate runs the same loading as its last step, after the checks of the merged settings. Errors
 * are passed up at once, so a partly filled vector never reaches a caller.
 */
#include "internal/config/hooks.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/base/fs.hpp"
#include "core/base/http.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/strings.hpp"
#include "core/paths/join.hpp"
#include "core/paths/resolver.hpp"
#include "internal/config/config.hpp"

namespace qob::config {
namespace {

// The event names of a file: the known events in table order, then the
// others in byte order.
std::vector<std::string> OrderedEvents(const Config& c) {
  std::vector<std::string> order;
  for (std::string_view e : hooks::Events) {
    if (c.Hooks.contains(std::string(e))) order.push_back(std::string(e));
  }
  // Names outside the table are kept so that LoadFileHooks still passes their entries to
  // Hook::Validate, which rejects them. Dropping them here would hide a misspelt event.
  for (const auto& [name, entries] : c.Hooks) {
    if (!hooks::IsEvent(name)) order.push_back(name);
  }
  return order;
}

base::Error LoadFileHooks(const std::string& file, std::vector<Hook>& out) {
  base::Result<Config> c = readOptional(file);
  if (!c) return c.error();
  for (const std::string& event : OrderedEvents(*c)) {
    const std::vector<HookEntry>& entries = c->Hooks.at(event);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const HookEntry& e = entries[i];
      // A zero Timeout stands for an entry that sets none. The text is parsed below, so "1m30s"
      // becomes 90 seconds.
      Hook h{event, e.Match, e.Run, e.Env, base::Duration{0}, file};
      if (!e.Timeout.empty()) {
        base::Result<base::Duration> d = base::ParseDuration(e.Timeout);
        // The index counts from zero within the event: a bad timeout in the second post-install
        // entry is reported as hooks.post-install[1].
        if (!d) return base::Errorf("{}: hooks.{}[{}]: timeout: {}", file, event, i, d.error());
        h.Timeout = *d;
      }
      if (base::Error err = h.Validate()) {
        return base::Errorf("{}: hooks.{}[{}]: {}", file, event, i, err);
      }
      out.push_back(std::move(h));
    }
  }
  return {};
}

base::Error LoadDirHooks(const std::string& dir, std::vector<Hook>& out) {
  for (std::string_view name : hooks::Events) {
    const std::string event(name);
    const std::string event_dir = core::paths::JoinDirFile(dir, event + ".d");
    base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(event_dir);
    if (!entries) {
      // A missing <event>.d directory just means no hooks for that event; other read errors end
      // the load.
      if (base::fs::IsNotExist(entries.error())) continue;
      return entries.error();
    }
    for (const base::fs::DirEntry& entry : *entries) {
      if (entry.name.starts_with(".")) continue;
      const std::string path = core::paths::JoinDirFile(event_dir, entry.name);
      struct stat st;
      // stat follows symbolic links, so a link to an executable file counts, while a dangling link
      // fails here and is skipped.
      if (::stat(path.c_str(), &st) != 0) continue;
      // One execute bit, for owner, group or others, is enough. Subdirectories usually carry such
      // bits too, hence the test for a regular file.
      if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
      out.push_back(Hook{event, "", {path}, {}, base::Duration{0}, path});
    }
  }
  return {};
}

}  // namespace

base::Result<std::vector<HookSource>> HookSources(const std::string& explicit_path, bool system) {
  std::vector<core::Scope> scopes{core::Scope::SystemScope};
  if (!system) scopes.push_back(core::Scope::UserScope);
  std::vector<HookSource> sources;
  for (core::Scope scope : scopes) {
    base::Result<core::paths::Resolver> r =
        core::paths::New(App(scope), CurrentEnvironment().PathsOptions);
    if (!r) return std::unexpected(r.error());
    base::Result<std::string> dir = r->ConfigDir();
    if (!dir) return std::unexpected(dir.error());
    sources.push_back(
        {core::paths::JoinDirFile(*dir, kFilename), core::paths::JoinDirFile(*dir, "hooks")});
  }
  if (!explicit_path.empty()) sources.push_back({explicit_path, ""});
  return sources;
}

base::Result<std::vector<Hook>> LoadHooks(const std::string& explicit_path, bool system) {
  base::Result<std::vector<HookSource>> sources = HookSources(explicit_path, system);
  if (!sources) return std::unexpected(sources.error());
  std::vector<Hook> hooks;
  // Iterators are used because the search for duplicates covers just the sources before the
  // current one, which keeps the first occurrence in place.
  for (auto s_it = sources->begin(); s_it != sources->end(); ++s_it) {
    const HookSource& s = *s_it;
    // Both scopes name one directory under a configuration override.
    if (std::find(sources->begin(), s_it, s) != s_it) continue;
    if (base::Error err = LoadFileHooks(s.File, hooks)) return std::unexpected(err);
    if (s.Dir.empty()) continue;
    if (base::Error err = LoadDirHooks(s.Dir, hooks)) return std::unexpected(err);
  }
  return hooks;
}

base::Error Validate(const std::string& explicit_path) {
  base::Result<Config> c = Load(explicit_path);
  if (!c) return c.error();
  // The lookup passed in finds nothing, so it adds no value of its own to the choice of the key
  // store.
  base::Result<std::string> store =
      AutoSignKeys(*c, [](const std::string&) { return std::optional<std::string>(); });
  if (!store) return store.error();
  if (!c->CACert.empty()) {
    base::Result<std::string> pem = base::http::ReadCAFile(c->CACert);
    if (!pem) return base::Errorf("ca_cert: {}", pem.error());
  }
  if (base::Error err = MacSignConfig(*c).Validate()) {
    return base::Errorf("macos_codesign: {}", err);
  }
  base::Result<std::vector<Hook>> hooks = LoadHooks(explicit_path, false);
  if (!hooks) return base::Errorf("hooks: {}", hooks.error());
  return {};
}

base::Result<std::string> WorkingDirectoryWarning(const std::string& explicit_path) {
  base::Result<IgnoredKeys> ignored = IgnoredWorkingDirectoryKeys(explicit_path);
  if (!ignored) return std::unexpected(ignored.error());
  if (ignored->Keys.empty()) return std::string();
  std::string keys = base::Join(ignored->Keys, ", ");
  // A failure to find the per-user path does not lose the warning; general words take the place of
  // the path.
  base::Result<std::string> user = categoryPath(core::Scope::UserScope);
  return fmt::format(
      "{}: {} ignored: the settings file of the working directory may not name programs to "
      "run, secret files, signing settings or trust roots (set them in {}, or name this file "
      "with --config)",
      ignored->Path, keys, user ? *user : std::string("the per-user settings file"));
}

}  // namespace qob::config
