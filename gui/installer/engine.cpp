// The installer engine: the product root, the child qob and the six
// operations.

#include "gui/installer/engine.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"
#include "core/installerrecipe/rules.hpp"
#include "core/lifeline/lifeline.hpp"
#include "core/trust/policy.hpp"
#include "gui/installer/payload.hpp"

namespace qob::gui::installer {
namespace {

namespace json = base::json;

// The mark of an installer.json that exists but does not decode.
struct DamagedSettings {};

// The names of the root's own entries, in the order uninstalling removes
// them: "installer", which holds the lock, last, so that an installer
// waiting for the lock does not begin while the rest still goes.
const std::vector<std::string>& rootEntries() {
  static const std::vector<std::string> kEntries = {"qob", "bin", "installer.json",
                                                    "installer.json.tmp", "installer"};
  return kEntries;
}

constexpr size_t kLineStart = 64 * 1024;
constexpr size_t kMaxLine = 4 * 1024 * 1024;
constexpr size_t kStderrKept = 64 * 1024;

// The environment names a child inherits: what it needs to run and reach
// the network, nothing that configures qob or carries credentials.
bool AllowedName(std::string_view name) {
  static const std::vector<std::string_view> kNames = {
      "PATH",     "HOME",      "USER",          "LOGNAME",      "SHELL",      "TMPDIR",
      "LANG",     "TZ",        "SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "https_proxy",
      "no_proxy", "all_proxy", "HTTP_PROXY",    "HTTPS_PROXY",  "NO_PROXY",   "ALL_PROXY"};
  if (name.starts_with("LC_")) return true;
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

base::json::Value EventValue(const Event& e) {
  base::json::Value v = base::json::Value::object();
  v["event"] = e.Event;
  json::PutIfNotEmpty(v, "package", e.Package);
  json::PutIfNotEmpty(v, "version", e.Version);
  if (e.Bytes != 0) v["bytes"] = e.Bytes;
  if (e.Total != 0) v["total"] = e.Total;
  json::PutIfNotEmpty(v, "message", e.Message);
  return v;
}

// Decodes one progress line; false for a line that is not an event.
bool DecodeEvent(std::string_view line, Event* e) {
  base::Result<base::json::Value> v = json::Parse(line);
  if (!v || !v->is_object()) return false;
  if (json::Field(*v, "event", e->Event) || json::Field(*v, "package", e->Package) ||
      json::Field(*v, "version", e->Version) || json::Field(*v, "bytes", e->Bytes) ||
      json::Field(*v, "total", e->Total) || json::Field(*v, "message", e->Message)) {
    return false;
  }
  return !e->Event.empty();
}

std::string TimeText(const base::Time& t) { return base::FormatRFC3339Nano(t.UTC()); }

base::json::Value SettingsValue(const Settings& s) {
  base::json::Value v = base::json::Value::object();
  v["product"] = s.Product;
  json::PutIfNotEmpty(v, "id", s.ID);
  v["package"] = s.Package;
  v["name"] = s.Name;
  json::PutIfNotEmpty(v, "version", s.Version);
  if (s.Options) {
    base::json::Value o = base::json::Value::object();
    for (const auto& [key, on] : *s.Options) o[key] = on;
    v["options"] = o;
  } else {
    v["options"] = nullptr;
  }
  v["installed_at"] = TimeText(s.InstalledAt);
  if (!s.UpdatedAt.IsZero()) v["updated_at"] = TimeText(s.UpdatedAt);
  json::PutIfNotEmpty(v, "skipped", s.Skipped);
  return v;
}

base::Error TimeField(const base::json::Value& v, std::string_view key, base::Time& out) {
  std::string text;
  if (base::Error err = json::Field(v, key, text)) return err;
  if (text.empty()) return {};
  base::Result<base::Time> t = base::ParseRFC3339(text);
  if (!t) return t.error();
  out = t->UTC();
  return {};
}

base::Error DecodeSettings(std::string_view text, Settings* s) {
  base::Result<base::json::Value> v = json::Parse(text);
  if (!v) return v.error();
  if (base::Error err = json::CheckRecord(*v, "installer.Settings")) return err;
  for (auto [key, field] : {std::pair{"product", &s->Product},
                            {"id", &s->ID},
                            {"package", &s->Package},
                            {"name", &s->Name},
                            {"version", &s->Version},
                            {"skipped", &s->Skipped}}) {
    if (base::Error err = json::Field(*v, key, *field)) return err;
  }
  if (base::Error err = json::Field(*v, "options", [&](const base::json::Value& o) -> base::Error {
        if (!o.is_object()) return json::TypeError(o, "map[string]bool");
        s->Options.emplace();
        for (const auto& [key, on] : o.items()) {
          if (!on.is_boolean()) return json::TypeError(on, "bool");
          (*s->Options)[key] = on.get<bool>();
        }
        return {};
      })) {
    return err;
  }
  if (base::Error err = TimeField(*v, "installed_at", s->InstalledAt)) return err;
  return TimeField(*v, "updated_at", s->UpdatedAt);
}

// The message of a failed child: qob's error, from the last line of its
// standard error that begins with "error: " to the end, without that
// prefix, so that notices and warnings written before it are left out.
// Without such a line (a qob that died before it could tell why, with only
// a notice written), "qob <word>: <exit error>". The exit error stays
// reachable as the cause.
base::Error ChildError(const std::vector<std::string>& args, std::string_view stderr_text,
                       const base::Error& exit_err) {
  std::string text(base::TrimSpace(stderr_text));
  size_t start = std::string::npos;
  if (text.starts_with("error: ")) start = 0;
  for (size_t at = text.find("\nerror: "); at != std::string::npos;
       at = text.find("\nerror: ", at + 1)) {
    start = at + 1;
  }
  text = start == std::string::npos ? "" : std::string(base::TrimSpace(text.substr(start + 7)));
  if (text.empty()) return base::Errorf("qob {}: {}", args.empty() ? "" : args[0], exit_err);
  return base::NewError(text, {exit_err});
}

// Splits a stream into lines for a handler; lines over kMaxLine end the
// handing on (the rest is drained).
class LineSplitter {
 public:
  explicit LineSplitter(const LineHandler& handler) : handler_(handler) {
    buf_.reserve(kLineStart);
  }
  void Feed(std::string_view chunk) {
    if (stopped_) return;
    buf_.append(chunk);
    size_t at = 0;
    for (size_t nl; (nl = buf_.find('\n', at)) != std::string::npos; at = nl + 1) {
      Emit(std::string_view(buf_).substr(at, nl - at));
    }
    buf_.erase(0, at);
    if (buf_.size() > kMaxLine) {
      stopped_ = true;
      buf_.clear();
    }
  }
  void End() {
    if (!stopped_ && !buf_.empty()) Emit(buf_);
  }

 private:
  void Emit(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (handler_) handler_(line);
  }
  const LineHandler& handler_;
  std::string buf_;  // the unfinished line
  bool stopped_ = false;
};

bool IsShortCommand(const std::vector<std::string>& args) {
  return args.empty() || args[0] != "install";
}

void DefaultWarn(const std::string& message) {
  std::fprintf(stderr, "qob-installer: warning: %s\n", message.c_str());
}

}  // namespace

int ChildExitCode(const base::Error& err) {
  const auto* exit = base::As<base::exec::ExitError>(err);
  return exit ? exit->code : -1;
}

std::string EventJSON(const Event& e) {
  return json::Encode(EventValue(e), {.indent = false}).value_or("");
}

std::string StatusJSON(const Status& s) {
  base::json::Value v = base::json::Value::object();
  v["installed"] = s.Installed;
  json::PutIfNotEmpty(v, "latest", s.Latest);
  v["update"] = s.Update;
  if (s.Skipped) v["skipped"] = true;
  return json::Encode(v, {.indent = false}).value_or("");
}

std::string SettingsJSON(const Settings& s) {
  return json::Encode(SettingsValue(s), {.indent = false}).value_or("");
}

base::Result<std::string> ProductRoot(const std::string& product) {
  std::optional<std::string> home = base::exec::Getenv("HOME");
  if (!home || home->empty()) return std::unexpected(base::NewError("$HOME is not defined"));
  return base::path::Join({*home, "Library", "Application Support", product});
}

base::Result<Engine> NewEngine(const installer::Recipe& recipe) {
  if (base::Error err = recipe.Validate()) return std::unexpected(err);
  base::Result<std::string> root = ProductRoot(recipe.Product);
  if (!root) return std::unexpected(root.error());
  Engine e;
  e.Recipe = recipe;
  e.Root = *root;
  e.Warn = DefaultWarn;
  return e;
}

namespace {

// The installer's payload copy below the root.
constexpr std::string_view kPayloadName = "installer/payload.zip";

}  // namespace

std::string Engine::qobName() const {
  return OS == "windows" ? "installer/qob.exe" : "installer/qob";
}
std::string Engine::installerName() const {
  return OS == "windows" ? "installer/qob-installer.exe" : "installer/qob-installer";
}
std::string Engine::QobPath() const { return base::path::Join({Root, qobName()}); }
std::string Engine::InstallerPath() const { return base::path::Join({Root, installerName()}); }
std::string Engine::PayloadPath() const { return base::path::Join({Root, kPayloadName}); }

bool samePath(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool Engine::IsRootCopy(const std::string& path) const { return samePath(path, InstallerPath()); }

base::Error Engine::execProbe(const base::Context& ctx, const std::string& program) const {
  base::exec::Command cmd{.path = program, .args = {"version"}, .env = Env(), .dir = Root};
  cmd.stdout_to = base::exec::Output::Discard();
  cmd.stderr_to = base::exec::Output::Discard();
  auto [limited, cancel] = base::WithTimeout(ctx, kShortCommandLimit);
  base::Error err = base::exec::Run(limited, cmd);
  cancel();
  return err;
}

base::Error Engine::Runs(const base::Context& ctx, const std::string& program) const {
  return Probe ? Probe(ctx, program) : execProbe(ctx, program);
}

base::Error Engine::RefreshTools(const RootLock& held, const std::string& installer,
                                 const std::string& qob) const {
  if (!qob.empty()) {
    // The new qob replaces the root's only once it has run here: one for
    // another machine leaves the working copy, and so the product, as it was.
    base::Error err = held.ReplaceExecutable(
        qobName(), [&](int fd, const std::string& tmp) { return base::fs::WriteAll(fd, qob, tmp); },
        [&](const std::string& tmp) -> base::Error {
          if (base::Error run = Runs(base::Background(), tmp)) {
            return base::Errorf("the new qob does not run here: {}", run);
          }
          return {};
        });
    if (err) return base::Errorf("copy qob: {}", err);
  }
  // Run from the root's own copy: that copy is already the one to keep.
  if (installer.empty() || IsRootCopy(installer)) return {};
  base::Result<base::fs::UniqueFd> program = base::fs::OpenRead(installer);
  if (!program) return program.error();
  if (base::Error err =
          held.ReplaceExecutable(installerName(), [&](int fd, const std::string& tmp) {
            return base::fs::CopyContent(program->get(), installer, fd, tmp);
          })) {
    return base::Errorf("copy installer: {}", err);
  }
  std::string bundled = bundledPayload(installer);
  if (bundled.empty()) return {};
  base::Result<std::string> payload = base::fs::ReadFile(bundled);
  if (!payload) return payload.error();
  if (base::Error err = held.WriteFileAtomic(kPayloadName, *payload, 0644)) {
    return base::Errorf("copy installer payload: {}", err);
  }
  return {};
}

std::vector<std::string> Engine::Env() const {
  std::vector<std::string> env;
  for (const std::string& entry : base::exec::Environ()) {
    if (AllowedName(std::string_view(entry).substr(0, entry.find('=')))) env.push_back(entry);
  }
  env.push_back("QOB_DATA_HOME=" + base::path::Join({Root, "qob", "data"}));
  env.push_back("QOB_BIN_HOME=" + base::path::Join({Root, "bin"}));
  env.push_back("QOB_CACHE_HOME=" + base::path::Join({Root, "qob", "cache"}));
  env.push_back("DOCKER_CONFIG=" + base::path::Join({Root, "qob", "docker"}));
  env.push_back("XDG_CONFIG_HOME=" + base::path::Join({Root, "qob", "config"}));
  // qob setup names the product's desktop entries after it.
  env.push_back(fmt::format("{}={}", core::installerrecipe::kProductVariable, Recipe.Product));
  // qob ends with this process, even with a kill -9 of it.
  env.push_back(core::lifeline::Variable());
  return env;
}

base::Error Engine::execQob(const base::Context& ctx, const std::vector<std::string>& args,
                            const LineHandler& line) const {
  if (base::Error err = ctx.Err()) return err;
  LineSplitter lines(line);
  std::string stderr_tail;
  base::exec::Command cmd{.path = QobPath(), .args = args, .env = Env(), .dir = Root};
  // A group of its own, so that stopping qob also stops what it started.
  cmd.process_group = true;
  cmd.stdout_to = base::exec::Output::Call([&](std::string_view chunk) {
    lines.Feed(chunk);
    return base::Error();
  });
  cmd.stderr_to = base::exec::Output::Call([&](std::string_view chunk) {
    stderr_tail.append(chunk);
    // Trimmed only at twice the kept size, so that the copying stays linear.
    if (stderr_tail.size() > 2 * kStderrKept)
      stderr_tail.erase(0, stderr_tail.size() - kStderrKept);
    return base::Error();
  });
  // Not tied to ctx, which would kill it at once: the watcher below gives it its grace.
  base::Result<base::exec::Process> proc = base::exec::Process::Start(base::Background(), cmd);
  if (!proc) return proc.error();

  // A watcher ends the child's group when ctx ends before the child does.
  auto [finished, finish] = base::WithCancel(base::Background());
  auto [either, end_either] = base::WithCancel(ctx);
  std::thread watcher([&, finished = finished, either = either] {
    either.Wait();
    if (finished.Done()) return;
    proc->SignalGroup(SIGTERM);
    // The grace ends early when the child has exited or KillNow is done.
    auto [grace, end_grace] = base::WithTimeout(KillNow, TermGrace);
    base::Context::Registration exited = finished.OnCancel(end_grace);
    grace.Wait();
    if (!finished.Done()) proc->SignalGroup(SIGKILL);
  });
  base::Error err = proc->Wait();
  finish();
  end_either();
  watcher.join();
  lines.End();
  if (!err) return {};
  if (stderr_tail.size() > kStderrKept) stderr_tail.erase(0, stderr_tail.size() - kStderrKept);
  // A stopped run says so, not how the stopped child exited.
  if (base::Error cerr = ctx.Err()) return cerr;
  return ChildError(args, stderr_tail, err);
}

base::Error Engine::query(const base::Context& ctx, const std::vector<std::string>& args,
                          std::string* out) const {
  return RunChild(ctx, args, [out](std::string_view line) {
    out->append(line);
    out->push_back('\n');
  });
}

base::Error Engine::RunChild(const base::Context& ctx, const std::vector<std::string>& args,
                             const LineHandler& line) const {
  std::optional<std::pair<base::Context, base::CancelFunc>> limited;
  const base::Context* use = &ctx;
  if (IsShortCommand(args)) {
    limited.emplace(base::WithTimeout(ctx, kShortCommandLimit));
    use = &limited->first;
  }
  base::Error err = Run ? Run(*use, args, line) : execQob(*use, args, line);
  if (limited) limited->second();
  return err;
}

base::Result<Event> Engine::progress(const base::Context& ctx, const std::vector<std::string>& args,
                                     const Report& report) const {
  Event last;
  base::Error err = RunChild(ctx, args, [&](std::string_view line) {
    Event e;
    if (!DecodeEvent(line, &e)) return;
    if (e.Event == "done" || e.Event == "activate") last = e;
    if (report) report(e);
  });
  if (err) return std::unexpected(err);
  return last;
}

base::Error Engine::ReadSettings(Settings* out, bool* found) const {
  *out = Settings{};
  *found = false;
  const std::string path = base::path::Join({Root, "installer.json"});
  base::Result<std::string> text = base::fs::ReadFile(path);
  if (!text) return base::fs::IsNotExist(text.error()) ? base::Error() : text.error();
  *found = true;
  if (base::Error err = DecodeSettings(*text, out)) {
    return base::WithPayload(fmt::format("{}: {}", path, err), DamagedSettings{}, {err});
  }
  return {};
}

bool IsDamagedSettings(const base::Error& err) { return base::As<DamagedSettings>(err) != nullptr; }

base::Error Engine::writeSettings(const RootLock& held, const Settings& s) const {
  base::Result<std::string> text = json::Encode(SettingsValue(s));
  if (!text) return text.error();
  return held.WriteFileAtomic("installer.json", *text + "\n", 0644);
}

base::Result<std::string> Engine::activeVersion(const base::Context& ctx,
                                                const std::string& name) const {
  std::string out;
  // A list that fails says nothing of what is installed: the error stands.
  if (base::Error err = query(ctx, {"list", "--json"}, &out)) {
    return std::unexpected(base::Errorf("list: {}", err));
  }
  base::Result<base::json::Value> list = json::Parse(out);
  if (!list) return std::unexpected(base::Errorf("list: {}", list.error()));
  if (!list->is_array()) return std::unexpected(base::NewError("list: not a list"));
  for (const base::json::Value& entry : *list) {
    std::string entry_name, version;
    bool active = false;
    if (!entry.is_object() || json::Field(entry, "name", entry_name) ||
        json::Field(entry, "version", version) || json::Field(entry, "active", active)) {
      continue;
    }
    if (entry_name == name && active) return version;
  }
  return "";
}

namespace {

// The version and digest of the one entry that "browse --json" printed for
// the channel's tag.
base::Result<ChannelVersion> DecodeChannel(std::string_view text, const std::string& reference) {
  base::Result<base::json::Value> v = json::Parse(text);
  if (!v) return std::unexpected(v.error());
  ChannelVersion got;
  if (v->is_array() && v->size() == 1 && (*v)[0].is_object()) {
    if (base::Error err = json::Field((*v)[0], "version", got.Version)) return std::unexpected(err);
    if (base::Error err = json::Field((*v)[0], "digest", got.Digest)) return std::unexpected(err);
  }
  // The digest goes into a reference: only "sha256:" and 64 hex digits.
  const bool digest_ok = got.Digest.size() == 71 && got.Digest.starts_with("sha256:") &&
                         got.Digest.find_first_not_of("0123456789abcdef", 7) == std::string::npos;
  if (got.Version.empty() || !digest_ok) {
    return std::unexpected(base::Errorf("{} names no package version", reference));
  }
  return got;
}

}  // namespace

base::Result<ChannelVersion> Engine::channelVersion(const base::Context& ctx) const {
  std::string out;
  if (base::Error err = query(ctx, {"browse", "--json", Recipe.Reference()}, &out)) {
    return std::unexpected(err);
  }
  return DecodeChannel(out, Recipe.Reference());
}

base::Result<Event> Engine::follow(const base::Context& ctx, const std::string& name,
                                   const ChannelVersion& target, bool move,
                                   const Report& report) const {
  if (base::Error err = RunChild(ctx, {"prune"})) {
    return std::unexpected(base::Errorf("prune: {}", err));
  }
  std::vector<std::string> args = {"install", "--trust", "--progress", "json"};
  if (move) args.push_back("--move");
  args.push_back(Recipe.Package + "@" + target.Digest);
  base::Result<Event> last =
      installing(ctx, args, report, [&]() -> std::optional<base::Result<Event>> {
        // An update stopped after qob had installed the version: qob
        // refuses to install it again, and it is taken over.
        base::Result<std::string> active = activeVersion(ctx, name);
        if (!active) return std::unexpected(active.error());
        if (*active != target.Version) return std::nullopt;
        if (base::Error err = repair(ctx, name, target.Version)) return std::unexpected(err);
        Event done{.Event = "done",
                   .Package = name,
                   .Version = target.Version,
                   .Message = std::string(kCompletedMessage)};
        if (report) report(done);
        return done;
      });
  if (!last) return last;
  // The new version is in place: space that could not be reclaimed is no
  // failure of the update.
  if (base::Error err = RunChild(ctx, {"cache", "prune"}); err && Warn) {
    Warn(fmt::format("cache prune: {}", err));
  }
  last->Package = name;
  if (last->Version.empty()) last->Version = target.Version;
  return last;
}

base::Error Engine::repair(const base::Context& ctx, const std::string& name,
                           const std::string& active) const {
  // Exit status 2: a package type that links nothing.
  if (base::Error err = RunChild(ctx, {"link", "--force", name + "@" + active});
      err && ChildExitCode(err) != kExitUsage) {
    return base::Errorf("link: {}", err);
  }
  if (base::Error err = RunChild(ctx, {"setup", "apply", "--yes"})) {
    return base::Errorf("install operations: {}", err);
  }
  return {};
}

base::Result<Event> Engine::reinstall(const base::Context& ctx, const std::string& name,
                                      const std::string& active, bool move,
                                      std::string_view done_message, const Report& report) const {
  base::Result<ChannelVersion> target = channelVersion(ctx);
  if (!target) return std::unexpected(target.error());
  // A package that moved is installed from its new repository even at the
  // same version, so that qob follows it there from now on.
  if (move || target->Version != active) return follow(ctx, name, *target, move, report);
  if (base::Error err = repair(ctx, name, active)) return std::unexpected(err);
  Event done{
      .Event = "done", .Package = name, .Version = active, .Message = std::string(done_message)};
  if (report) report(done);
  return done;
}

namespace {

// The trust policy that "trust policy show --json" printed; none when it
// does not decode.
std::optional<core::trust::Policy> DecodePolicy(std::string_view text) {
  base::Result<base::json::Value> v = json::Parse(text);
  core::trust::Policy policy;
  if (!v || core::trust::FromJSON(*v, policy)) return std::nullopt;
  return policy;
}

// Whether policy has the rule that grants capability to key for name;
// with key_pinned, the key itself must be recorded as well.
bool HasRule(const core::trust::Policy& policy, const std::string& name, const std::string& key,
             const std::string& capability, bool key_pinned) {
  const core::trust::KeyID id(key);
  if (key_pinned && policy.KeyFor(id).empty()) return false;
  for (const core::trust::Rule& rule : policy.Rules.value_or(std::vector<core::trust::Rule>{})) {
    if (rule.Namespace == name && rule.Type.empty() &&
        std::ranges::any_of(rule.AllowedKeys, [&](const auto& k) { return k.Is(id); }) &&
        std::ranges::find(rule.Capabilities, capability) != rule.Capabilities.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace

base::Result<std::string> Engine::publisherKeyFile(const RootLock& held) const {
  if (Recipe.PublicKey.empty()) return std::string();
  // The key itself is recorded, so no other key can claim its id.
  const std::string key_file = "installer/publisher.pub";
  std::string text = "untrusted comment: " + Recipe.Product + " publisher key " + Recipe.Key +
                     "\n" + Recipe.PublicKey + "\n";
  if (base::Error err = held.WriteFileAtomic(key_file, text, 0644)) {
    return std::unexpected(err);
  }
  return key_file;
}

base::Error Engine::acceptMovedKey(const base::Context& ctx, const RootLock& held) const {
  // qob keeps a moved package's pin and refuses content the old
  // repository's keys did not sign: the recipe names the publisher's key
  // for the new repository, and accepting it there is the explicit step.
  base::Result<std::string> key_file = publisherKeyFile(held);
  if (!key_file) return base::Errorf("publisher key: {}", key_file.error());
  if (Warn) {
    Warn(fmt::format("{} moved to {}: accepting the installer's publisher key {} there",
                     Recipe.Product, Recipe.Package, Recipe.Key));
  }
  if (base::Error err =
          RunChild(ctx, {"trust", "known-keys", "add", "--signer", Recipe.Product, Recipe.Package,
                         key_file->empty() ? Recipe.Key : *key_file})) {
    return base::Errorf("publisher key: {}", err);
  }
  return {};
}

base::Error Engine::grant(const base::Context& ctx, const RootLock& held) const {
  const std::string name = Recipe.Name();
  base::Result<std::string> written = publisherKeyFile(held);
  if (!written) return base::Errorf("trust rule: {}", written.error());
  const std::string& key_file = *written;
  if (key_file.empty() && Warn) {
    Warn(fmt::format(
        "this installer carries no publisher key: the first valid signature with key id {} "
        "pins its key for {}",
        Recipe.Key, name));
  }
  // A reinstall finds its rules in place and adds none again.
  std::string shown;
  const std::optional<core::trust::Policy> policy =
      query(ctx, {"trust", "policy", "show", "--json"}, &shown) ? std::nullopt
                                                                : DecodePolicy(shown);
  for (const std::string& capability : Recipe.capabilities()) {
    if (policy && HasRule(*policy, name, Recipe.Key, capability, !key_file.empty())) continue;
    std::vector<std::string> args = {"trust", "policy",       "allow",   "--namespace",
                                     name,    "--capability", capability};
    if (key_file.empty()) {
      args.insert(args.end(), {"--key", Recipe.Key});
    } else {
      args.push_back(key_file);
    }
    if (base::Error err = RunChild(ctx, args)) return base::Errorf("trust rule: {}", err);
  }
  if (key_file.empty()) return {};
  // The key this installer carries is the repository's one pin, replacing
  // any other: a publisher's new key reaches the installed product, and the
  // old one is refused from now on. Forgetting a repository that has no pin
  // yet (exit status 3) is no failure.
  if (base::Error err = RunChild(ctx, {"trust", "known-keys", "forget", Recipe.Package});
      err && ChildExitCode(err) != kExitNotFound) {
    return base::Errorf("trust rule: {}", err);
  }
  if (base::Error err = RunChild(ctx, {"trust", "known-keys", "add", "--signer",
                                       Recipe.Product + " installer", Recipe.Package, key_file})) {
    return base::Errorf("trust rule: {}", err);
  }
  return {};
}

base::Result<Event> Engine::installing(const base::Context& ctx,
                                       const std::vector<std::string>& args, const Report& report,
                                       const TakeOver& take_over) const {
  // qob's "error" line, the last it writes, is held back until it is known
  // whether the failure stands.
  std::vector<Event> held;
  base::Result<Event> last = progress(ctx, args, [&](const Event& e) {
    if (e.Event == "error") {
      held.push_back(e);
    } else if (report) {
      report(e);
    }
  });
  std::optional<base::Result<Event>> taken;
  if (!last && ChildExitCode(last.error()) == kExitConflict) taken = take_over();
  if (taken) return *taken;
  if (report) std::for_each(held.begin(), held.end(), report);
  return last;
}

base::Result<Event> Engine::FirstInstall(const base::Context& ctx, const Report& report) const {
  // A first install killed after qob had installed the package left no
  // record, perhaps before the package's install operations were applied:
  // qob now refuses to install it again, so it is taken over, which links
  // it and applies its operations again.
  const std::string name = Recipe.Name();
  return installing(ctx, {"install", "--trust", "--progress", "json", Recipe.Reference()}, report,
                    [&]() -> std::optional<base::Result<Event>> {
                      base::Result<std::string> active = activeVersion(ctx, name);
                      if (!active) return std::unexpected(active.error());
                      if (active->empty()) return std::nullopt;
                      return reinstall(ctx, name, *active, false, kCompletedMessage, report);
                    });
}

base::Error Engine::owner(const Settings& s) const {
  const bool same_id = s.ID.empty() || s.ID == Recipe.ID;
  const bool same_name = s.Name.empty() || s.Name == Recipe.Name();
  if (same_id && same_name) return {};
  return base::Errorf(
      "{} belongs to {} ({}, package {}), not to {} ({}, package {}): nothing was changed", Root,
      s.Product, s.ID.empty() ? "no id" : s.ID, s.Package, Recipe.Product, Recipe.ID,
      Recipe.Package);
}

base::Error Engine::readOwn(Settings* s, bool* found) const {
  if (base::Error err = ReadSettings(s, found)) return err;
  return *found ? owner(*s) : base::Error();
}

base::Error Engine::Claim() const {
  Settings s;
  bool found = false;
  return readOwn(&s, &found);
}

base::Result<std::optional<RootLock>> Engine::LockRoot(const base::Context& ctx,
                                                       const Report& report, bool wait) const {
  // Bounds the retries below, which only a root removed again and again
  // while this one waits would exhaust.
  constexpr int kMaxGone = 100;
  int gone = 0;
  for (bool told = false;;) {
    base::Result<std::optional<RootLock>> lock = RootLock::TryTake(Root);
    // The root, its folder or the lock file went with an uninstall that
    // held the lock: made again and locked again, so that every holder
    // holds the one lock file that is in place.
    if (!lock && base::fs::IsNotExist(lock.error())) {
      if (++gone < kMaxGone) continue;
      return std::unexpected(
          base::Errorf("{} keeps being removed", base::path::Join({Root, RootLock::kLockFile})));
    }
    if (!lock || *lock) return lock;
    if (!wait) return std::nullopt;
    if (!told && report) {
      report(Event{.Event = "wait",
                   .Message = fmt::format("another installer is working on {}", Recipe.Product)});
    }
    told = true;
    if (ctx.WaitFor(PollInterval)) return std::unexpected(ctx.Err());
  }
}

bool Engine::moved(const Settings& s, const Report& report) const {
  if (s.Package.empty() || s.Package == Recipe.Package) return false;
  if (report) {
    report(Event{
        .Event = "moved",
        .Package = s.Name,
        .Message = fmt::format("the package moved from {} to {}", s.Package, Recipe.Package)});
  }
  return true;
}

base::Error Engine::checkSetup(const base::Context& ctx, const std::string& name) const {
  std::string out;
  base::Error err = query(ctx, {"setup", "plan", "--json", name}, &out);
  base::Result<base::json::Value> plan = err ? std::unexpected(err) : json::Parse(out);
  if (!plan) return base::Errorf("install operations: {}", plan.error());
  std::string blocked, pending;
  for (const base::json::Value& c : plan->is_array() ? *plan : base::json::Value::array()) {
    std::string package, label, action, reason;
    if (!c.is_object() || json::Field(c, "package", package) || json::Field(c, "label", label) ||
        json::Field(c, "action", action) || json::Field(c, "reason", reason) || package != name) {
      continue;
    }
    if (action == "blocked" && blocked.empty()) {
      blocked = fmt::format("the install operation {} of {} is blocked: {}", label, name, reason);
    } else if ((action == "create" || action == "update" || action == "remove") &&
               pending.empty()) {
      pending = fmt::format("the install operation {} of {} is not in place (setup would {} it)",
                            label, name, action);
    } else if ((action == "conflict" || action == "unsupported") && Warn) {
      // Someone else's file in the way, or an operation this system lacks:
      // told, and no failure of the install.
      Warn(fmt::format("install operation {} of {}: {}{}", label, name, action,
                       reason.empty() ? "" : ": " + reason));
    }
  }
  if (!blocked.empty()) return base::NewError(blocked);
  if (!pending.empty()) return base::NewError(pending);
  return {};
}

base::Result<Settings> Engine::Install(const base::Context& ctx, const InstallOptions& opts,
                                       const Report& report) const {
  // Refused before the lock, whose directory would be made in another product's root.
  if (base::Error err = Claim(); err && !IsDamagedSettings(err)) return std::unexpected(err);
  base::Result<std::optional<RootLock>> lock = LockRoot(ctx, report);
  if (!lock) return std::unexpected(lock.error());
  const RootLock& held = **lock;
  Settings old;
  bool found = false;
  // Read again under the lock: another installer may have finished.
  if (base::Error err = readOwn(&old, &found)) {
    if (!IsDamagedSettings(err)) return std::unexpected(err);
    // A record that does not decode holds nothing to keep: the install
    // starts over and takes over what qob has installed.
    if (Warn) Warn(fmt::format("{}: installing again", err));
    old = Settings{};
    found = false;
  }
  if (base::Error err = RefreshTools(held, opts.Installer, opts.Qob)) {
    return std::unexpected(err);
  }
  if (base::Error err = grant(ctx, held)) return std::unexpected(err);
  const std::string name = Recipe.Name();
  const bool move = found && moved(old, report);
  if (move) {
    if (base::Error err = acceptMovedKey(ctx, held)) return std::unexpected(err);
  }
  base::Result<std::string> active =
      found && !old.Name.empty() ? activeVersion(ctx, old.Name) : std::string();
  if (!active) return std::unexpected(active.error());
  base::Result<Event> last = !active->empty()
                                 ? reinstall(ctx, old.Name, *active, move, kUpToDateMessage, report)
                                 : FirstInstall(ctx, report);
  if (!last) return std::unexpected(last.error());
  if (base::Error err = checkSetup(ctx, last->Package.empty() ? name : last->Package)) {
    return std::unexpected(err);
  }

  std::map<std::string, bool> options;
  auto take = [&](const std::map<std::string, bool>& from) {
    for (const auto& [key, on] : from) {
      // Only the options the recipe declares: a choice for any other is dropped.
      if (options.contains(key)) options[key] = on;
    }
  };
  for (const Option& o : Recipe.Options) options[o.Key] = o.Default;
  if (found && old.Options) take(*old.Options);
  take(opts.Options);

  const base::Time now = Clock.Now().UTC();
  Settings s{.Product = Recipe.Product,
             .ID = Recipe.ID,
             .Package = Recipe.Package,
             .Name = last->Package.empty() ? name : last->Package,
             .Version = last->Version,
             .Options = options,
             .InstalledAt = now};
  if (found && !old.InstalledAt.IsZero()) {
    s.InstalledAt = old.InstalledAt;
    s.UpdatedAt = now;
  }
  if (base::Error err = writeSettings(held, s)) return std::unexpected(err);
  return s;
}

base::Result<Settings> Engine::Update(const base::Context& ctx, pid_t wait_pid,
                                      const Report& report, const NewTools& tools) const {
  Settings s;
  bool found = false;
  if (base::Error err = readOwn(&s, &found)) return std::unexpected(err);
  if (!found) {
    return std::unexpected(
        base::Errorf("{} is not installed by an installer here", Recipe.Product));
  }
  if (wait_pid > 0) {
    if (report) {
      report(Event{.Event = "wait",
                   .Message = fmt::format("waiting for {} to close", Recipe.Product)});
    }
    if (base::Error err = waitExit(ctx, wait_pid, kWaitLimit)) return std::unexpected(err);
  }
  base::Result<std::optional<RootLock>> lock = LockRoot(ctx, report);
  if (!lock) return std::unexpected(lock.error());
  const RootLock& held = **lock;
  // Read again under the lock: another installer may have changed it, or
  // removed it.
  if (base::Error err = readOwn(&s, &found)) return std::unexpected(err);
  if (!found) {
    return std::unexpected(
        base::Errorf("{} is not installed by an installer here", Recipe.Product));
  }
  // A newer installer's tools come in only for a product installed here,
  // under the lock.
  if (!tools.Installer.empty() && !IsRootCopy(tools.Installer)) {
    base::Result<std::string> qob =
        tools.ReadQob ? tools.ReadQob() : base::Result<std::string>(std::string());
    if (!qob) return std::unexpected(qob.error());
    if (base::Error err = RefreshTools(held, tools.Installer, *qob)) return std::unexpected(err);
  }
  base::Result<ChannelVersion> target = channelVersion(ctx);
  if (!target) return std::unexpected(target.error());
  const bool move = moved(s, report);
  if (move) {
    if (base::Error err = acceptMovedKey(ctx, held)) return std::unexpected(err);
  }
  if (target->Version == s.Version && !move) {
    // The channel has not moved: only what a user deleted comes back.
    if (checkSetup(ctx, s.Name)) {
      if (base::Error err = repair(ctx, s.Name, s.Version)) return std::unexpected(err);
      if (base::Error err = checkSetup(ctx, s.Name)) return std::unexpected(err);
    }
    if (report) {
      report(Event{.Event = "done",
                   .Package = s.Name,
                   .Version = s.Version,
                   .Message = "already up to date"});
    }
    return s;
  }
  base::Result<Event> last = follow(ctx, s.Name, *target, move, report);
  if (!last) return std::unexpected(last.error());
  if (base::Error err = checkSetup(ctx, s.Name)) return std::unexpected(err);
  s.Package = Recipe.Package;
  s.Version = last->Version;
  s.UpdatedAt = Clock.Now().UTC();
  s.Skipped.clear();
  if (base::Error err = writeSettings(held, s)) return std::unexpected(err);
  return s;
}

base::Result<Status> Engine::Check(const base::Context& ctx) const {
  Settings s;
  bool found = false;
  if (base::Error err = readOwn(&s, &found)) return std::unexpected(err);
  if (!found) {
    return std::unexpected(
        base::Errorf("{} is not installed by an installer here ({})", Recipe.Product, Root));
  }
  base::Result<ChannelVersion> target = channelVersion(ctx);
  if (!target) return std::unexpected(target.error());
  if (target->Version == s.Version) return Status{.Installed = s.Version};
  return Status{.Installed = s.Version,
                .Latest = target->Version,
                .Update = true,
                .Skipped = s.Skipped == target->Version};
}

base::Error Engine::Skip(const base::Context& ctx, const std::string& version) const {
  Settings s;
  bool found = false;
  // Nothing is made in a root that holds no product of this recipe.
  if (base::Error err = readOwn(&s, &found)) return err;
  if (!found) return {};
  base::Result<std::optional<RootLock>> lock = LockRoot(ctx, nullptr);
  if (!lock) return lock.error();
  // Read again under the lock: an update may have written a new version.
  if (base::Error err = readOwn(&s, &found)) return err;
  if (!found) return {};
  s.Skipped = version;
  return writeSettings(**lock, s);
}

base::Result<std::string> Engine::StartCommand(const base::Context& ctx) const {
  Settings s;
  bool found = false;
  if (ReadSettings(&s, &found) || !found) {
    return std::unexpected(base::Errorf("{} is not installed here", Recipe.Product));
  }
  if (base::Error err = owner(s)) return std::unexpected(err);
  if (OS != "windows") return base::path::Join({Root, "bin", Recipe.Start});
  std::string out;
  if (base::Error err = query(ctx, {"list", "--json"}, &out)) return std::unexpected(err);
  base::Result<base::json::Value> list = json::Parse(out);
  if (!list) return std::unexpected(list.error());
  for (const base::json::Value& entry : list->is_array() ? *list : base::json::Value::array()) {
    std::string name;
    bool active = false;
    std::map<std::string, std::string> entrypoints;
    if (!entry.is_object() || json::Field(entry, "name", name) ||
        json::Field(entry, "active", active) || json::Field(entry, "entrypoints", entrypoints)) {
      continue;
    }
    if (name == s.Name && active && entrypoints.contains(Recipe.Start)) {
      return base::path::Join(
          {Root, "qob", "data", "current", s.Name, "payload", entrypoints[Recipe.Start]});
    }
  }
  return std::unexpected(
      base::Errorf("{} has no entrypoint {}", s.Name, base::Quote(Recipe.Start)));
}

base::Error Engine::Start(const base::Context& ctx) const {
  base::Result<std::string> program = StartCommand(ctx);
  if (!program) return program.error();
  base::exec::Command cmd{
      .path = *program, .env = base::exec::Environ(), .dir = base::path::Dir(*program)};
  cmd.new_session = true;
  base::Result<base::exec::Process> proc = base::exec::Process::Start(base::Background(), cmd);
  if (!proc) return proc.error();
  proc->Release();
  return {};
}

base::Error Engine::waitExit(const base::Context& ctx, pid_t pid,
                             std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (kill(pid, 0) != 0) return {};
    if (std::chrono::steady_clock::now() > deadline) {
      return base::NewError("the program did not close; close it and try again");
    }
    if (ctx.WaitFor(PollInterval)) return ctx.Err();
  }
}

base::Error Engine::Uninstall(const base::Context& ctx, const Report& report,
                              const std::function<base::Result<std::string>()>& read_qob) const {
  Settings s;
  bool found = false;
  // A record that does not decode names no package: the recipe's is
  // removed.
  if (base::Error err = readOwn(&s, &found); err && !IsDamagedSettings(err)) return err;
  const std::string name = found && !s.Name.empty() ? s.Name : Recipe.Name();
  struct stat st {};
  // Beside a running install or update, an uninstall would remove what that
  // one installs and both would succeed: it is refused instead. The lock
  // is held until the lock file itself has gone with the root.
  base::Result<std::optional<RootLock>> lock = LockRoot(ctx, nullptr, false);
  if (!lock) return lock.error();
  if (!*lock) {
    return base::Errorf(
        "another installer is working on {}: nothing was removed; try again once it has "
        "finished",
        Recipe.Product);
  }
  const bool has_store = lstat(base::path::Join({Root, "qob"}).c_str(), &st) == 0;
  // The root's copy missing, or one that does not start here (a newer
  // installer's for another machine): the payload's qob removes the
  // package and its install operations.
  if (has_store && read_qob && (lstat(QobPath().c_str(), &st) != 0 || Runs(ctx, QobPath()))) {
    base::Result<std::string> qob = read_qob();
    if (!qob) return qob.error();
    if (base::Error err = RefreshTools(**lock, "", *qob)) return err;
  }
  if (lstat(QobPath().c_str(), &st) == 0) {
    if (report) report(Event{.Event = "remove", .Package = name});
    // Not installed: the package is gone already, and the rest of the uninstall goes on.
    if (base::Error err = RunChild(ctx, {"remove", name});
        err && ChildExitCode(err) != kExitNotFound) {
      return err;
    }
    if (report)
      report(Event{.Event = "setup", .Package = name, .Message = "removing the app entry"});
    if (base::Error err = RunChild(ctx, {"setup", "apply", "--yes"})) {
      return base::Errorf("remove the app entry: {}", err);
    }
  }
  if (report) report(Event{.Event = "delete", .Message = Root});
  return removeRoot(**lock);
}

base::Error Engine::removeRoot(const RootLock& held) const {
  if (base::Error err = removeOwnEntries(held)) return err;
  base::Error err = held.RemoveRoot();
  if (!err) return {};
  // The product's own files in the root stay, and so does the root: no failure.
  base::Result<std::vector<base::fs::DirEntry>> left = held.ReadDir();
  if (!left || left->empty()) return err;
  return {};
}

base::Error Engine::removeOwnEntries(const RootLock& held) const {
  std::vector<base::Error> failures;
  std::vector<std::string> names = rootEntries();
  // What an interrupted write of installer.json left.
  if (base::Result<std::vector<base::fs::DirEntry>> all = held.ReadDir()) {
    for (const base::fs::DirEntry& e : *all) {
      if (e.name.starts_with(".installer.json.tmp")) names.push_back(e.name);
    }
  }
  for (const std::string& name : names) {
    if (base::Error err = held.RemoveAll(name)) failures.push_back(err);
  }
  if (failures.empty()) return {};
  std::string text;
  for (const base::Error& f : failures) text += (text.empty() ? "" : "\n") + f.message();
  return base::NewError(text, failures);
}

}  // namespace qob::gui::installer
