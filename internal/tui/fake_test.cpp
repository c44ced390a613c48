/*
 * Backs the UI's tests with a scripted action table and with helpers that run a model without a
 * terminal. The table's callbacks log or count each call under the recorder's mutex, then answer
 * from fields a test can set or with fixed values. On the driving side a key name becomes a key,
 * Update turns it into a command, and settle runs that command and feeds its messages back until
 * none is pending.
 */
#include "internal/tui/fake_test.hpp"

#include "core/tui/ansi.hpp"

namespace qob::tui::testing {

// The packages differ in how much they fill in: app's 1.0 has a digest and an install time, its
// 0.9 has neither, and lib and tool give bare version strings, so drawing code meets empty fields
// too.
std::vector<Package> samplePackages() {
  return {
      {.Name = "app",
       .Type = "cli",
       .Active = "1.0",
       .Repository = "reg.test/team/app",
       .Versions = {{.Version = "0.9",
                     .Platform = "linux/amd64",
                     .Reference = "reg.test/team/app:0.9"},
                    {.Version = "1.0",
                     .Platform = "linux/amd64",
                     .Reference = "reg.test/team/app:1.0",
                     .Digest = "sha256:aa",
                     .InstalledAt = base::Time::Unix(1700000000)}}},
      {.Name = "lib",
       .Type = "pkg",
       .Active = "2.0",
       .Pinned = "2.0",
       .Versions = {{.Version = "2.0"}, {.Version = "2.1"}}},
      {.Name = "tool", .Type = "cli", .Versions = {{.Version = "3.0"}}},
  };
}

// The lock covers the append and the read of failWith, which becomes the result of the actions
// that return this call directly. Those that return data discard it, so failWith does not make
// them fail.
base::Error recorder::record(std::string call) {
  base::MutexLock lock(mu_);
  calls_.push_back(std::move(call));
  return failWith;
}

std::vector<std::string> recorder::calls() const {
  base::MutexLock lock(mu_);
  return calls_;
}

int recorder::listCalls() const {
  base::MutexLock lock(mu_);
  return lists_;
}

void recorder::clear() {
  base::MutexLock lock(mu_);
  calls_.clear();
  lists_ = 0;
}

// The callbacks hold a pointer to this recorder, so it must outlive the table and any model that
// uses it. The two formatting lambdas are locals and are therefore captured by copy.
Actions recorder::actions() {
  auto s = [](std::string_view v) { return std::string(v); };
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  Actions a;
  a.Install = [=, this](const base::Context&, std::string_view ref, bool force) {
    return record("Install " + s(ref) + " " + b(force));
  };
  a.Pull = [=, this](const base::Context&, std::string_view ref, std::string_view dir) {
    return record("Pull " + s(ref) + " " + s(dir));
  };
  a.ListPackages = [this]() -> base::Result<std::vector<Package>> {
    base::MutexLock lock(mu_);
    // Listings are counted here and leave no entry in calls(). The count goes up before listErr is
    // looked at, so a failed listing counts too.
    ++lists_;
    if (listErr) return std::unexpected(listErr);
    return packages;
  };
  a.Outdated = [this](const base::Context&) -> base::Result<std::map<std::string, std::string>> {
    // Only the actions that report an error take the scripted one.
    (void)record("Outdated");
    return latest;
  };
  a.Upgrade = [=, this](const base::Context&, std::string_view name, bool prune) {
    return record("Upgrade " + s(name) + " " + b(prune));
  };
  a.Use = [=, this](const base::Context&, std::string_view n, std::string_view v) {
    return record("Use " + s(n) + " " + s(v));
  };
  a.Prune = [=, this](const base::Context&, std::string_view n, bool dry) {
    return record("Prune " + s(n) + " " + b(dry));
  };
  a.Update = [this](const base::Context&) { return record("Update"); };
  a.Pin = [=, this](const base::Context&, std::string_view n, std::string_view v) {
    return record("Pin " + s(n) + " " + s(v));
  };
  a.Unpin = [=, this](const base::Context&, std::string_view n) { return record("Unpin " + s(n)); };
  a.PackageManual = [=, this](const base::Context&,
                              std::string_view n) -> base::Result<std::vector<ManualTopic>> {
    (void)record("PackageManual " + s(n));
    return std::vector<ManualTopic>{{.Slug = "intro", .Title = "Introduction"}};
  };
  a.SetupPlan = [=, this](const base::Context&,
                          bool verify) -> base::Result<std::vector<setup::Change>> {
    (void)record("SetupPlan " + b(verify));
    return plan;
  };
  a.SetupApply = [=, this](const base::Context&, bool force, bool trust) {
    return record("SetupApply " + b(force) + " " + b(trust));
  };
  a.Grant = [=, this](const base::Context&, const setup::Grant& g) {
    return record("Grant " + g.Namespace + " " + g.Capability + " " + g.Key);
  };
  a.TrustPolicy = [this]() -> base::Partial<TrustState> {
    (void)record("TrustPolicy");
    return {};
  };
  a.Attestations = [=, this](const base::Context&,
                             std::string_view ref) -> base::Result<std::vector<ManualTopic>> {
    (void)record("Attestations " + s(ref));
    return std::vector<ManualTopic>{};
  };
  return a;
}

term::Key key(std::string_view name) {
  static const std::vector<std::string_view> kNamed = {
      "enter", "esc", "tab",  "shift+tab", "backspace", "up", "down",   "left",  "right",
      "home",  "end", "pgup", "pgdown",    "space",     "f2", "ctrl+c", "delete"};
  for (std::string_view n : kNamed) {
    if (n == name) return {.Type = std::string(name), .Text = name == "space" ? " " : ""};
  }
  // Any other name is taken whole as typed text: "j" gives one letter, "ab" a single key holding
  // both.
  return {.Type = "runes", .Text = std::string(name)};
}

settled settle(model& m, term::Cmd cmd) {
  settled out;
  std::vector<term::Cmd> todo{std::move(cmd)};
  // Commands are taken from the back: when two messages yield A and then B, B and all that follows
  // from it run before A. A quit is only noted, and a command that keeps producing another would
  // never let this loop end.
  while (!todo.empty()) {
    term::Cmd next = std::move(todo.back());
    todo.pop_back();
    term::Inline ran = term::RunInline(next);
    out.quit = out.quit || ran.quit;
    out.execs += ran.execs;
    for (const term::Msg& msg : ran.msgs) {
      if (term::Cmd c = Update(m, msg)) todo.push_back(std::move(c));
    }
  }
  return out;
}

settled press(model& m, std::string_view name) { return settle(m, Update(m, key(name))); }

settled pressAll(model& m, const std::vector<std::string>& names) {
  settled out;
  for (const std::string& n : names) {
    settled s = press(m, n);
    out.quit = out.quit || s.quit;
    out.execs += s.execs;
  }
  return out;
}

std::vector<std::string> plainRows(const model& m) {
  std::string frame = render(m);
  std::string plain;
  for (size_t i = 0; i < frame.size();) {
    // An escape sequence is skipped whole by its length, while other bytes are copied one by one,
    // which keeps multi-byte characters intact.
    if (size_t n = core::tui::EscapeLength(std::string_view(frame).substr(i)); n > 0) {
      i += n;
    } else {
      plain += frame[i++];
    }
  }
  return core::tui::SplitLines(plain);
}

}  // namespace qob::tui::testing
