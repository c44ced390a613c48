// qob installer build and qob-installer against a real registry: a signed
// product published on loopback, packed into installers by the real qob,
// installed, checked, skipped, updated and removed by the installer's
// private copy of the real qob.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/json.hpp"
#include "core/trust/keyid.hpp"
#include "core/trust/minisign.hpp"
#include "gui/installer/payload.hpp"
#include "internal/platform/platform.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/files.hpp"
#include "tests/support/registry.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kPackage = "zorvik/acme/tool";
constexpr std::string_view kExe = "dist/Acme-Tool-Setup-1.0.0-windows-amd64.exe";

// Tells when a file of a directory has been written: an inotify watch on
// the directory, set up before whatever writes the file starts.
class WrittenFile {
 public:
  WrittenFile(const std::string& dir, std::string name)
      : inotify_(::inotify_init1(IN_CLOEXEC)), name_(std::move(name)) {
    EXPECT_GE(::inotify_add_watch(inotify_.get(), dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO), 0)
        << dir;
  }

  // Waits until the file was closed after writing or moved into place;
  // false when that did not happen within limit.
  bool Wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    alignas(inotify_event) char buf[16 * 1024];
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fd{.fd = inotify_.get(), .events = POLLIN};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) != 1) return false;
      const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && name_ == e->name) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  base::fs::UniqueFd inotify_;
  std::string name_;
};

// The processes whose working directory is dir, where the engine runs
// every qob child; none when dir does not exist.
std::vector<std::string> RunningIn(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(dir, ec);
  std::vector<std::string> found;
  if (ec) return found;
  for (const std::string& name : support::Names("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::filesystem::read_symlink("/proc/" + name + "/cwd", ec) == root) found.push_back(name);
  }
  return found;
}

// Waits until every process working in dir has ended: the qob children
// that a killed installer leaves running in its product root (each in a
// process group of its own). Only the installer starts them, so once it is
// gone no new one appears; each is waited for through a pidfd.
void WaitForProcessesIn(const std::string& dir,
                        std::chrono::seconds limit = std::chrono::minutes(2)) {
  for (const std::string& name : RunningIn(dir)) {
    base::fs::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(name), 0)));
    if (pidfd.get() < 0) continue;  // ended already
    pollfd end{.fd = pidfd.get(), .events = POLLIN};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    EXPECT_EQ(::poll(&end, 1, static_cast<int>(ms)), 1)
        << "process " << name << " still runs in " << dir;
  }
}

class InstallerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base::Result<support::Registry> r = support::Registry::Start({});
    ASSERT_TRUE(r) << r.error().message();
    registry = new support::Registry(std::move(*r));
    publisher = new Qob();
    package_keys = new std::map<std::string, std::string>();
    Publish("1.0.0");
    // The publisher key: the auto-sign key that the push made.
    std::string dir = publisher->DataHome() + "/signing-keys";
    for (const std::string& name : support::Names(dir)) {
      if (name.ends_with(".pub")) key_file = new std::string(dir + "/" + name);
    }
    ASSERT_NE(key_file, nullptr);
    base::Result<core::trust::PublicKey> key = core::trust::minisign::ReadPublicKeyFile(*key_file);
    ASSERT_TRUE(key);
    key_id = new std::string(core::trust::ID(*key).str());
    // The payload's qob: this build's qob behind a script that gives it the
    // sanitizer options of every other run of these tests, which the
    // installer's allow-list keeps from its children. A sanitizer build of
    // qob is 200 MiB, and with the default options each of its starts pays
    // over a second for the leak scan and the globals' registration.
    fast_qob = new std::string(publisher->tmp.Put("fast-qob",
                                                  "#!/bin/sh\nASAN_OPTIONS='" +
                                                      publisher->env().at("ASAN_OPTIONS") +
                                                      "' exec '" QOB_BINARY "' \"$@\"\n",
                                                  0755));
    WriteRecipe("public_key: publisher.pub\n");
    RunResult built =
        (*publisher)({"installer", "build", "--qob", *fast_qob, "--installer", QOB_INSTALLER,
                      "--platform", "windows/amd64", "--version", "1.0.0", "--output", "dist"});
    ASSERT_EQ(built.code, 0) << built.err;
    ASSERT_EQ(built.out,
              "wrote dist/Acme-Tool-Setup-1.0.0-windows-amd64.exe\n"
              "not code-signed: SmartScreen and Gatekeeper warn on first start "
              "(docs/installer.md)\n");
  }
  static void TearDownTestSuite() {
    delete publisher;
    delete registry;
    delete key_file;
    delete key_id;
    delete fast_qob;
    delete package_keys;
  }

  // Pushes zorvik/acme/tool@version, signed, as that version and latest, to
  // the shared registry or to another one.
  static void Publish(const std::string& version, const support::Registry* to = nullptr) {
    PublishAs(std::string(kPackage), version, {"latest"}, to);
  }

  // Pushes package@version, signed, with the extra tags, with extra files
  // in its payload, and with a desktop entry named app.
  static void PublishAs(const std::string& package, const std::string& version,
                        const std::vector<std::string>& tags, const support::Registry* to = nullptr,
                        const std::vector<support::BundleFile>& extra = {},
                        const std::string& app = "Acme Tool") {
    manifest::Manifest m = support::TestManifest(package, version);
    m.Entrypoints["tool"] = "bin/tool";
    m.Operations = {{.Op = "desktop-app", .Params = {{"name", app}, {"entrypoint", "tool"}}}};
    const std::string dir = publisher->WorkDir() + "/bundle-" + package + "-" + version;
    std::vector<support::BundleFile> files = {
        {"bin/tool", "#!/bin/sh\necho started > \"$HOME/started\"\n", 0755}};
    files.insert(files.end(), extra.begin(), extra.end());
    support::WriteBundle(dir, m, files);
    std::vector<std::string> args = {"push"};
    for (const std::string& tag : tags) args.insert(args.end(), {"--tag", tag});
    args.push_back((to ? to : registry)->host() + "/" + package + ":" + version);
    args.push_back(dir);
    const std::string keys = publisher->DataHome() + "/signing-keys";
    const std::vector<std::string> old_keys = support::Names(keys);
    RunResult push = (*publisher)(args);
    ASSERT_EQ(push.code, 0) << push.err;
    // The first push of a repository signs with a new key of its own.
    for (const std::string& name : support::Names(keys)) {
      if (name.ends_with(".pub") && std::ranges::find(old_keys, name) == old_keys.end()) {
        (*package_keys)[(to ? to : registry)->host() + "/" + package] = keys + "/" + name;
      }
    }
  }

  // A development recipe for package (in the shared registry, found through
  // the root's default context) that follows channel, with the publisher's
  // key; its id is the product's unless given.
  static std::string DevRecipe(const support::TempDir& dir, const std::string& package,
                               const std::string& channel, const std::string& id = "dev.acme.tool",
                               const std::string& product = "Acme Tool",
                               const std::string& public_key_file = "") {
    const auto own = package_keys->find(registry->host() + "/" + package);
    const std::string file = !public_key_file.empty()     ? public_key_file
                             : own == package_keys->end() ? *key_file
                                                          : own->second;
    const std::string key_text = base::fs::ReadFile(file).value_or("");
    const std::string key_line = key_text.substr(key_text.find('\n') + 1);
    base::Result<core::trust::PublicKey> key = core::trust::minisign::ReadPublicKeyFile(file);
    EXPECT_TRUE(key) << file;
    return dir.Put(package + "-" + id + "/recipe.json",
                   base::json::Value{{"product", product},
                                     {"id", id},
                                     {"package", package},
                                     {"channel", channel},
                                     {"key", key ? core::trust::ID(*key).str() : ""},
                                     {"start", "tool"},
                                     {"public_key", key_line.substr(0, key_line.find('\n'))}}
                       .dump());
  }

  // The build recipe with the installer section (and extra section lines).
  static void WriteRecipe(const std::string& extra) {
    publisher->tmp.Put("work/publisher.pub", base::fs::ReadFile(*key_file).value_or(""));
    publisher->tmp.Put("work/LICENSE.txt", "Use it well.\n");
    publisher->tmp.Put("work/Duzerazuvi",
                       "name: zorvik/acme/tool\nversion: 1.0.0\ntype: generic\nfiles:\n"
                       "  - {source: LICENSE.txt, target: share/LICENSE.txt}\ninstaller:\n"
                       "  product: Acme Tool\n  id: dev.acme.tool\n  package: zorvik/acme/tool\n"
                       "  key: " +
                           *key_id +
                           "\n  start: tool\n  license: LICENSE.txt\n"
                           "  options:\n    - {key: docs, label: Docs, default: true}\n  " +
                           extra);
  }

  void SetUp() override { SeedSources(home); }

  // The product root's qob finds the registry through its default context,
  // since the package names none.
  static void SeedSources(const support::TempDir& user_home) {
    user_home.Put(
        "Library/Application Support/Acme Tool/qob/data/sources.json",
        "[{\"name\":\"test\",\"registry\":\"" + registry->host() + "\",\"default\":true}]\n");
  }

  std::string Root() const { return home.Path("Library/Application Support/Acme Tool"); }

  // Runs the installer program at path (default: the built .exe) as an end
  // user whose home is home.
  // With on_out, each chunk of its standard output is handed to it as well.
  RunResult Installer(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& extra = {}, std::string path = "",
                      const std::function<void(std::string_view)>& on_out = nullptr) const {
    if (path.empty()) path = publisher->WorkDir() + "/" + std::string(kExe);
    base::exec::Command cmd{.path = path, .args = args};
    cmd.env = base::exec::FromParent({"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LANG"});
    cmd.env.push_back("HOME=" + home.path());
    for (const auto& [name, value] : extra) cmd.env.push_back(name + "=" + value);
    RunResult result;
    cmd.stdout_to = base::exec::Output::Call([&](std::string_view chunk) {
      result.out.append(chunk);
      if (on_out) on_out(chunk);
      return base::Error();
    });
    cmd.stderr_to = base::exec::Output::Capture(&result.err);
    base::Error err = base::exec::Run(base::Background(), cmd);
    const auto* status = base::As<base::exec::ExitError>(err);
    result.code = err ? (status ? status->code : -1) : 0;
    return result;
  }

  static std::vector<base::json::Value> Lines(const std::string& out) {
    std::vector<base::json::Value> lines;
    size_t at = 0;
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(base::json::Value::parse(out.substr(at, nl - at)));
    }
    EXPECT_EQ(at, out.size()) << "a last line without a line feed";
    return lines;
  }

  // The desktop entry of package that the product's qob writes: named
  // after the product too.
  std::string DesktopEntry(const std::string& package = std::string(kPackage),
                           const std::string& product = "Acme Tool") const {
    std::string id = package + "/" + product;
    std::ranges::replace(id, '/', '.');
    std::ranges::replace(id, ' ', '-');
    return home.Path(".local/share/applications/dev.zorvik.pkg." + id + ".desktop");
  }

  static inline support::Registry* registry = nullptr;
  static inline Qob* publisher = nullptr;
  static inline std::string* key_file = nullptr;
  static inline std::string* key_id = nullptr;
  static inline std::string* fast_qob = nullptr;
  // The key that signed each package published after the first, by
  // registry/package (each registry's first push of a repository makes one).
  static inline std::map<std::string, std::string>* package_keys = nullptr;
  support::TempDir home;
};

TEST_F(InstallerTest, TheBuiltInstallerCarriesItsProduct) {
  base::Result<gui::installer::Payload> p =
      gui::installer::ReadPayload(publisher->WorkDir() + "/" + std::string(kExe));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Recipe.Product, "Acme Tool");
  EXPECT_EQ(p->Recipe.Channel, "latest");
  EXPECT_EQ(p->Recipe.Key, *key_id);
  EXPECT_FALSE(p->Recipe.PublicKey.empty());
  EXPECT_EQ(p->License, "Use it well.\n");
  EXPECT_EQ(p->Qob().value_or("?"), base::fs::ReadFile(*fast_qob).value_or(""));
  struct stat st {};
  ASSERT_EQ(stat((publisher->WorkDir() + "/" + std::string(kExe)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(InstallerTest, HeadlessLifeCycle) {
  RunResult check = Installer({"--check"});
  EXPECT_EQ(check.code, 1);
  EXPECT_EQ(check.err,
            "qob-installer: Acme Tool is not installed by an installer here (" + Root() + ")\n");

  RunResult install = Installer({"--headless", "--option", "docs=false"});
  ASSERT_EQ(install.code, 0) << install.err;
  std::vector<base::json::Value> lines = Lines(install.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["event"], "done");
  EXPECT_EQ(lines.back()["version"], "1.0.0");
  EXPECT_TRUE(base::fs::ReadFile(DesktopEntry())) << "the desktop entry of the product";
  base::json::Value settings =
      base::json::Value::parse(base::fs::ReadFile(Root() + "/installer.json").value_or("{}"));
  EXPECT_EQ(settings["name"], kPackage);
  EXPECT_EQ(settings["version"], "1.0.0");
  EXPECT_EQ(settings["options"], base::json::Value::parse(R"({"docs":false})"));
  EXPECT_THAT(install.err, Not(HasSubstr("warning"))) << "the payload carries the key";

  check = Installer({"--check", "--json"});
  ASSERT_EQ(check.code, 0) << check.err;
  EXPECT_EQ(check.out, "{\"installed\":\"1.0.0\",\"update\":false}\n");
  EXPECT_EQ(Installer({"--check"}).out, "Acme Tool 1.0.0 is up to date\n");

  Publish("1.1.0");
  check = Installer({"--check", "--json"});
  EXPECT_EQ(check.out, "{\"installed\":\"1.0.0\",\"latest\":\"1.1.0\",\"update\":true}\n");
  RunResult skip = Installer({"--skip", "1.1.0"});
  EXPECT_EQ(skip.code, 0) << skip.err;
  EXPECT_EQ(skip.out, "");
  EXPECT_EQ(Installer({"--check", "--json"}).out,
            "{\"installed\":\"1.0.0\",\"latest\":\"1.1.0\",\"update\":true,\"skipped\":true}\n");
  EXPECT_EQ(Installer({"--check"}).out, "Acme Tool 1.1.0 is available (installed: 1.0.0)\n");

  // The updater, from the root's copy, waits for the asking program.
  base::exec::Command sleeper{.path = "/bin/sleep", .args = {"1000"}};
  base::Result<base::exec::Process> asking =
      base::exec::Process::Start(base::Background(), sleeper);
  ASSERT_TRUE(asking);
  std::string out;
  base::exec::Command update{
      .path = Root() + "/installer/qob-installer",
      .args = {"--update", "--headless", "--wait", std::to_string(asking->pid())}};
  update.env = base::exec::FromParent({"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS"});
  update.env.push_back("HOME=" + home.path());
  bool killed = false;
  update.stdout_to = base::exec::Output::Call([&](std::string_view chunk) {
    out.append(chunk);
    if (!killed && out.find("\n") != std::string::npos) {
      killed = true;
      asking->Signal(SIGKILL);
      (void)asking->Wait();
    }
    return base::Error();
  });
  std::string update_err;
  update.stderr_to = base::exec::Output::Capture(&update_err);
  ASSERT_FALSE(base::exec::Run(base::Background(), update)) << update_err;
  lines = Lines(out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], base::json::Value::parse(
                          R"({"event":"wait","message":"waiting for Acme Tool to close"})"));
  EXPECT_EQ(lines.back()["event"], "done");
  EXPECT_EQ(Installer({"--check", "--json"}).out, "{\"installed\":\"1.1.0\",\"update\":false}\n");
  settings =
      base::json::Value::parse(base::fs::ReadFile(Root() + "/installer.json").value_or("{}"));
  EXPECT_EQ(settings["version"], "1.1.0");
  EXPECT_FALSE(settings.contains("skipped"));
  EXPECT_TRUE(settings.contains("updated_at"));

  // Start runs the entry point detached.
  home.Put("Library/Application Support/Acme Tool/notes.txt", "mine");
  RunResult uninstall = Installer({"--headless", "--uninstall", "--start"});
  ASSERT_EQ(uninstall.code, 0) << uninstall.err;
  EXPECT_FALSE(base::fs::ReadFile(home.Path("started")))
      << "--start with --uninstall starts nothing";
  EXPECT_EQ(support::Names(Root()), std::vector<std::string>{"notes.txt"});
  EXPECT_FALSE(base::fs::ReadFile(DesktopEntry()));
}

TEST_F(InstallerTest, AHostileEnvironmentDoesNotReachTheChild) {
  support::TempDir cfg;
  const std::string marker = cfg.Path("hooked");
  cfg.Put("zorvik.yaml",
          "hooks:\n  post-install:\n    - run: [/bin/sh, -c, \"env > " + marker + "\"]\n");
  cfg.Put("zorvik/zorvik.yaml", cfg.Read("zorvik.yaml"));
  // A wrapper in place of the payload's qob records the child's environment.
  const std::string wrapper = cfg.Put(
      "qob-wrapper",
      "#!/bin/sh\nenv >> '" + cfg.Path("childenv") + "'\nexec '" + *fast_qob + "' \"$@\"\n", 0755);
  const std::string recipe =
      cfg.Put("recipe.json", "{\"product\":\"Acme Tool\",\"id\":\"dev.acme.tool\",\"package\":\"" +
                                 std::string(kPackage) + "\",\"channel\":\"1.0.0\",\"key\":\"" +
                                 *key_id + "\",\"start\":\"tool\"}");
  WrittenFile started(home.path(), "started");
  RunResult install = Installer({"--headless", "--recipe", recipe, "--qob", wrapper, "--start"},
                                {{"ZORVIK_PASSWORD", "hostile-secret"},
                                 {"ZORVIK_USERNAME", "hostile-user"},
                                 {"QOB_CONFIG_HOME", cfg.path()},
                                 {"ZORVIK_CONFIG_HOME", cfg.path()},
                                 {"XDG_CONFIG_HOME", cfg.path()},
                                 {"QOB_HOOK", "1"}});
  ASSERT_EQ(install.code, 0) << install.err;
  EXPECT_THAT(install.err,
              HasSubstr("qob-installer: warning: this installer carries no publisher key"));
  EXPECT_FALSE(base::fs::ReadFile(marker)) << "a hook of the user's settings ran";
  std::string childenv = cfg.Read("childenv");
  for (const char* bad : {"hostile", "QOB_CONFIG_HOME", "ZORVIK_CONFIG_HOME", "QOB_HOOK="}) {
    EXPECT_THAT(childenv, Not(HasSubstr(bad)));
  }
  EXPECT_THAT(childenv, HasSubstr("QOB_DATA_HOME=" + Root() + "/qob/data"));
  // The product itself runs with the installer's environment.
  ASSERT_TRUE(started.Wait(std::chrono::seconds(60))) << "the product did not start";
  EXPECT_EQ(base::fs::ReadFile(home.Path("started")).value_or(""), "started\n");
}

// A registry or network attacker signs the product with a key of their own
// that claims the publisher's key id.
TEST_F(InstallerTest, AKeyClaimingThePublishersIDIsRefused) {
  Qob attacker;
  const std::string evil = "zorvik/acme/evil";
  auto push = [&](const std::string& version) {
    manifest::Manifest m = support::TestManifest(evil, version);
    m.Entrypoints["tool"] = "bin/tool";
    const std::string dir = attacker.WorkDir() + "/b-" + version;
    support::WriteBundle(dir, m, {{"bin/tool", "#!/bin/sh\n", 0755}});
    RunResult r = attacker({"push", registry->host() + "/" + evil + ":" + version, dir});
    ASSERT_EQ(r.code, 0) << r.err;
  };
  push("0.1.0");  // makes the attacker's auto-sign key
  base::Result<core::trust::minisign::PrivateKey> forged = core::trust::minisign::GenerateKey();
  ASSERT_TRUE(forged);
  base::Result<core::trust::KeyID> id = core::trust::ParseKeyID(*key_id);
  ASSERT_TRUE(id);
  forged->ID = std::stoull(id->str(), nullptr, 16);
  core::trust::minisign::PublicKey forged_pub{.ID = forged->ID};
  std::copy(forged->Key.begin() + 32, forged->Key.end(), forged_pub.Key.begin());
  const std::string keys = attacker.DataHome() + "/signing-keys";
  for (const std::string& name : support::Names(keys)) {
    attacker.tmp.Put("data/signing-keys/" + name,
                     name.ends_with(".pub") ? core::trust::minisign::EncodePublicKey(forged_pub)
                                            : core::trust::minisign::EncodePrivateKey(*forged));
  }
  push("1.0.0");

  support::TempDir dev;
  std::string recipe_json = "{\"product\":\"Acme Tool\",\"id\":\"dev.acme.tool\",\"package\":\"" +
                            evil + "\",\"channel\":\"1.0.0\",\"key\":\"" + *key_id +
                            "\",\"start\":\"tool\"";
  const std::string publisher_line = base::fs::ReadFile(*key_file).value_or("").substr(
      base::fs::ReadFile(*key_file)->find('\n') + 1);
  const std::string with_key =
      dev.Put("with/recipe.json", recipe_json + ",\"public_key\":\"" +
                                      publisher_line.substr(0, publisher_line.find('\n')) + "\"}");
  RunResult refused = Installer({"--headless", "--recipe", with_key, "--qob", *fast_qob});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, HasSubstr("qob-installer: "));
  EXPECT_THAT(refused.out, HasSubstr("\"event\":\"error\""));
  EXPECT_FALSE(base::fs::ReadFile(Root() + "/installer.json")) << "nothing recorded";
  EXPECT_FALSE(base::fs::ReadFile(Root() + "/bin/tool")) << "nothing installed";

  // Without the key in the payload the old grant by id applies, with a warning.
  support::TempDir other_home;
  SeedSources(other_home);
  const std::string without = dev.Put("without/recipe.json", recipe_json + "}");
  RunResult warned = Installer({"--headless", "--recipe", without, "--qob", *fast_qob},
                               {{"HOME", other_home.path()}});
  EXPECT_THAT(warned.err,
              HasSubstr("qob-installer: warning: this installer carries no publisher key"));
}

// The programs come from a signed qob release, one manifest per platform.
TEST_F(InstallerTest, BuildFromTheSignedQobPackage) {
  Qob& q = *publisher;
  auto release = [&](const std::string& tag, bool sign) {
    std::vector<std::string> args = {"release"};
    if (!sign) args.push_back("--no-sign");
    for (const char* p : {"darwin/arm64", "darwin/amd64", "windows/amd64"}) {
      base::Result<platform::Platform> plat = platform::Parse(p);
      ASSERT_TRUE(plat);
      const std::string ending = plat->OS == "windows" ? ".exe" : "";
      const std::string name = plat->OS + "-" + plat->Arch + "-" + tag;
      support::MakeBundle(
          q.WorkDir() + "/qob-" + name, "zorvik/qob", "0.30.0",
          // Each release of its own content: two releases of the same bytes
          // would be one index, signed by the first.
          {{"bin/qob" + ending, "qob for " + std::string(p) + (sign ? "" : " " + tag), 0755},
           {"libexec/qob/qob-installer" + ending, "installer for " + std::string(p), 0755}},
          *plat);
      RunResult pushed = q({"push", "--no-sign", "--descriptor-out", name + ".json",
                            registry->host() + "/zorvik/qob", q.WorkDir() + "/qob-" + name});
      ASSERT_EQ(pushed.code, 0) << pushed.err;
      args.insert(args.end(), {"--descriptor", name + ".json"});
    }
    args.push_back(registry->host() + "/zorvik/qob:" + tag);
    RunResult r = q(args);
    ASSERT_EQ(r.code, 0) << r.err;
  };
  release("latest", true);
  release("unsigned", false);
  WriteRecipe("");
  RunResult built = q({"installer", "build", "--from", registry->host() + "/zorvik/qob:latest",
                       "--version", "2.0.0", "--output", "out"});
  ASSERT_EQ(built.code, 0) << built.err;
  EXPECT_EQ(
      built.out,
      "wrote out/Acme-Tool-Installer-2.0.0-darwin-arm64.zip (out/darwin-arm64/Acme Tool "
      "Installer.app)\n"
      "wrote out/Acme-Tool-Installer-2.0.0-darwin-amd64.zip (out/darwin-amd64/Acme Tool "
      "Installer.app)\n"
      "wrote out/Acme-Tool-Setup-2.0.0-windows-amd64.exe\n"
      "not code-signed: SmartScreen and Gatekeeper warn on first start (docs/installer.md)\n");
  EXPECT_THAT(built.err,
              HasSubstr("warning: out/darwin-arm64/Acme Tool Installer.app: codesign: "));
  EXPECT_THAT(built.err, HasSubstr("-- build macOS installers on a Mac\n"));
  const std::string app = q.WorkDir() + "/out/darwin-arm64/Acme Tool Installer.app";
  EXPECT_EQ(base::fs::ReadFile(app + "/Contents/MacOS/qob-installer").value_or(""),
            "installer for darwin/arm64");
  EXPECT_EQ(base::fs::ReadFile(app + "/Contents/PkgInfo").value_or(""), "APPL????");
  base::exec::Command plist{.path = "/usr/bin/python3",
                            .args = {"-c",
                                     "import plistlib,sys\n"
                                     "p=plistlib.load(open(sys.argv[1],'rb'))\n"
                                     "print(p['CFBundleExecutable'])",
                                     app + "/Contents/Info.plist"}};
  base::Result<std::string> exe_name = base::exec::CaptureOutput(base::Background(), plist);
  ASSERT_TRUE(exe_name) << exe_name.error().message();
  EXPECT_EQ(*exe_name, "qob-installer\n");
  base::Result<gui::installer::Payload> mac =
      gui::installer::payloadOf(app + "/Contents/MacOS/qob-installer");
  ASSERT_TRUE(mac) << mac.error().message();
  EXPECT_EQ(mac->Qob().value_or("?"), "qob for darwin/arm64");
  EXPECT_TRUE(mac->Recipe.PublicKey.empty());
  base::Result<gui::installer::Payload> win =
      gui::installer::ReadPayload(q.WorkDir() + "/out/Acme-Tool-Setup-2.0.0-windows-amd64.exe");
  ASSERT_TRUE(win) << win.error().message();
  EXPECT_EQ(win->Qob().value_or("?"), "qob for windows/amd64");
  EXPECT_TRUE(base::fs::ReadFile(q.WorkDir() + "/out/Acme-Tool-Installer-2.0.0-darwin-amd64.zip"));

  // A build killed once it has pulled the qob package leaves its held
  // working directory in the temporary directory; the next build removes it.
  const std::string tmpdir = q.tmp.Path("tmpdir");
  ASSERT_FALSE(base::fs::MkdirAll(tmpdir));
  auto working = [&] {
    std::vector<std::string> out;
    for (const std::string& n : support::Names(tmpdir)) {
      if (n.starts_with("qob-installer-build-")) out.push_back(n);
    }
    return out;
  };
  const std::vector<std::string> windows = {
      "installer", "build", "--from",     registry->host() + "/zorvik/qob:latest",
      "--version", "2.0.0", "--platform", "windows/amd64",
      "--output",  "cut"};
  q.KilledAt("installer:pulled", windows, {.env = {{"TMPDIR", tmpdir}}});
  EXPECT_THAT(working(), ::testing::SizeIs(1));
  RunResult whole = q(windows, {.env = {{"TMPDIR", tmpdir}}});
  ASSERT_EQ(whole.code, 0) << whole.err;
  EXPECT_THAT(working(), ::testing::IsEmpty());

  RunResult unsigned_build =
      q({"installer", "build", "--from", registry->host() + "/zorvik/qob:unsigned", "--version",
         "2.0.0", "--platform", "windows/amd64", "--output", "refused"});
  EXPECT_EQ(unsigned_build.code, 6) << unsigned_build.err;
  EXPECT_THAT(unsigned_build.err, HasSubstr("error: windows/amd64: "));
  EXPECT_FALSE(
      base::fs::ReadFile(q.WorkDir() + "/refused/Acme-Tool-Setup-2.0.0-windows-amd64.exe"));

  // Other platforms and versions that cannot be file names.
  RunResult linux_build =
      q({"installer", "build", "--from", registry->host() + "/zorvik/qob:latest", "--version",
         "2.0.0", "--platform", "linux/amd64", "--output", "l"});
  EXPECT_EQ(linux_build.code, 1) << linux_build.err;  // the release has no linux manifest
  EXPECT_THAT(linux_build.err, HasSubstr("error: linux/amd64: "));
  for (const char* v : {"../x", "a b", "a/b", "a\\b"}) {
    RunResult r = q({"installer", "build", "--qob", *fast_qob, "--installer", QOB_INSTALLER,
                     "--platform", "windows/amd64", "--version", v});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("in a file name (pass --version)")) << v;
  }
  RunResult usage = q({"installer", "build", "--qob", *fast_qob});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.err, "error: --qob and --installer go together, with --platform\n");
  EXPECT_EQ(q({"installer"}).code, 2);
  // A key file whose id is not the section's key.
  WriteRecipe("public_key: other.pub\n");
  q.tmp.Put("work/other.pub", "RWQBAgMEBQYHCAEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB\n");
  RunResult wrong_key = q({"installer", "build", "--qob", *fast_qob, "--installer", QOB_INSTALLER,
                           "--platform", "windows/amd64", "--version", "1.0.0", "--output", "w"});
  EXPECT_EQ(wrong_key.code, 1);
  EXPECT_THAT(wrong_key.err, HasSubstr("error: installer.public_key: the key's id is "));
  WriteRecipe("public_key: publisher.pub\n");
}

// The build refuses a section whose key does not sign its package, and
// says so when it could not ask the registry.
TEST_F(InstallerTest, BuildChecksThatTheKeySignsThePackage) {
  Qob& q = *publisher;
  const std::string package = registry->host() + "/" + std::string(kPackage);
  auto build = [&](const std::string& key, const std::string& channel,
                   const std::string& extra = "") {
    q.tmp.Put("keycheck/LICENSE.txt", "Use it well.\n");
    q.tmp.Put("keycheck/Duzerazuvi",
              "name: zorvik/acme/tool\nversion: 1.0.0\ntype: generic\nfiles:\n"
              "  - {source: LICENSE.txt, target: share/LICENSE.txt}\ninstaller:\n"
              "  product: Acme Tool\n  id: dev.acme.tool\n  package: " +
                  package + "\n  channel: " + channel + "\n  key: " + key + "\n  start: tool\n" +
                  extra);
    return q({"installer", "build", "--file", q.tmp.Path("keycheck/Duzerazuvi"), "--qob", *fast_qob,
              "--installer", QOB_INSTALLER, "--platform", "windows/amd64", "--version", "1.0.0",
              "--output", q.tmp.Path("keycheck/out")});
  };
  RunResult signed_build = build(*key_id, "latest");
  EXPECT_EQ(signed_build.code, 0) << signed_build.err;
  EXPECT_THAT(signed_build.err, Not(HasSubstr("warning")));

  RunResult other_key = build("0123456789ABCDEF", "latest");
  EXPECT_EQ(other_key.code, 1) << other_key.err;
  EXPECT_THAT(other_key.err, HasSubstr("installer.key 0123456789ABCDEF does not sign " + package +
                                       ":latest (signed by " + *key_id + ")"));

  RunResult not_pushed = build(*key_id, "staging");
  EXPECT_EQ(not_pushed.code, 0) << not_pushed.err;
  EXPECT_THAT(not_pushed.err, HasSubstr("warning: did not check that key " + *key_id + " signs " +
                                        package + ":staging: "));

  // Nothing listens: the check could not ask, and the build goes on.
  const std::string gone = "127.0.0.1:1/zorvik/acme/tool";
  auto build_from = [&](const std::string& from) {
    q.tmp.Put("keycheck/Duzerazuvi",
              "name: zorvik/acme/tool\nversion: 1.0.0\ntype: generic\nfiles:\n"
              "  - {source: LICENSE.txt, target: share/LICENSE.txt}\ninstaller:\n"
              "  product: Acme Tool\n  id: dev.acme.tool\n  package: " +
                  from + "\n  key: " + *key_id + "\n  start: tool\n");
    return q({"installer", "build", "--file", q.tmp.Path("keycheck/Duzerazuvi"), "--qob", *fast_qob,
              "--installer", QOB_INSTALLER, "--platform", "windows/amd64", "--version", "1.0.0",
              "--output", q.tmp.Path("keycheck/out")});
  };
  RunResult unreachable = build_from(gone);
  EXPECT_EQ(unreachable.code, 0) << unreachable.err;
  EXPECT_THAT(unreachable.err, HasSubstr("warning: did not check that key "));
  // A registry that refuses the build's login answers every install the
  // same way: the build is refused, not warned about.
  base::exec::Command hash{.path = "/usr/bin/htpasswd", .args = {"-Bbn", "alice", "s3cret"}};
  base::Result<std::string> htpasswd = base::exec::CaptureOutput(base::Background(), hash);
  ASSERT_TRUE(htpasswd) << htpasswd.error().message();
  base::Result<support::Registry> locked =
      support::Registry::Start({.htpasswd_file = q.tmp.Put("keycheck/htpasswd", *htpasswd)});
  ASSERT_TRUE(locked) << locked.error().message();
  ASSERT_FALSE(base::fs::RemoveAll(q.tmp.Path("keycheck/out")));
  RunResult refused_login = build_from(locked->host() + "/zorvik/acme/tool");
  EXPECT_EQ(refused_login.code, 5) << refused_login.err;  // qob's status of a refused login
  EXPECT_THAT(refused_login.err,
              HasSubstr("error: cannot check that installer.key " + *key_id + " signs " +
                        locked->host() + "/zorvik/acme/tool:latest: "));
  EXPECT_FALSE(base::fs::ReadDir(q.tmp.Path("keycheck/out"))) << "an installer was written";

  // What every install of the installer would refuse, the build refuses,
  // before it asks the registry or writes anything.
  const struct {
    std::string channel, extra, want;
  } refused[] = {
      {"latest", "  capabilities: [nosuch, \"--key\"]\n",
       "error: installer.capabilities: \"nosuch\" is not one qob setup performs (desktop-app, "
       "service, vscode-extension)\n"},
      {"\"a\\x01b\"", "", "error: installer.channel \"a\\x01b\" must be a tag\n"},
      {"\".hidden\"", "", "error: installer.channel \".hidden\" must be a tag\n"},
      {std::string(60000, 'c'), "",
       "error: installer.channel \"" + std::string(256, 'c') +
           "\"... (60000 bytes) must be a tag\n"},
  };
  for (const auto& c : refused) {
    ASSERT_FALSE(base::fs::RemoveAll(q.tmp.Path("keycheck/out")));
    RunResult r = build(*key_id, c.channel, c.extra);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err, c.want);
    EXPECT_FALSE(base::fs::ReadDir(q.tmp.Path("keycheck/out"))) << "an installer was written";
  }
}

// qob-installer killed with SIGKILL at different moments of an install (after
// its n-th progress line); the next run completes the install.
TEST_F(InstallerTest, KilledInstallsAreCompletedByTheNextRun) {
  for (int n = 0; n < 6; ++n) {
    base::exec::Command cmd{.path = publisher->WorkDir() + "/" + std::string(kExe),
                            .args = {"--headless"}};
    cmd.env = base::exec::FromParent({"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LANG"});
    cmd.env.push_back("HOME=" + home.path());
    pid_t pid = 0;  // unreaped until Wait returns, so kill cannot hit another process
    int lines = 0;
    cmd.stdout_to = base::exec::Output::Call([&](std::string_view chunk) {
      lines += static_cast<int>(std::count(chunk.begin(), chunk.end(), '\n'));
      if (lines >= n) ::kill(pid, SIGKILL);
      return base::Error();
    });
    base::Result<base::exec::Process> p = base::exec::Process::Start(base::Background(), cmd);
    ASSERT_TRUE(p);
    pid = p->pid();
    if (n == 0) p->Signal(SIGKILL);
    (void)p->Wait();
    // The child qob the installer was running finishes what it began
    // before the next run starts, as it does for a user.
    WaitForProcessesIn(Root());
  }
  RunResult install = Installer({"--headless"});
  ASSERT_EQ(install.code, 0) << install.err;
  // The killed runs' qob installed the package: this run takes it over, and
  // qob's refusal to install it again is no error of the run, nor is the
  // interrupted install reported as one found up to date.
  EXPECT_THAT(install.out, Not(HasSubstr(R"("event":"error")"))) << install.out;
  EXPECT_THAT(install.out, Not(HasSubstr("already installed, up to date"))) << install.out;
  EXPECT_TRUE(base::fs::ReadFile(Root() + "/installer.json"));
  EXPECT_TRUE(base::fs::ReadFile(DesktopEntry()));
  RunResult again = Installer({"--headless"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("already installed, up to date"));
}

// Ctrl+C, kill, a closed terminal or Ctrl+\ during a headless install: the
// installer stops its qob as closing the window does and ends by the
// signal (Ctrl+\ as kill does); nothing is installed behind the user's
// back, and the next run installs.
TEST_F(InstallerTest, ASignalStopsTheHeadlessRunAndItsQob) {
  const std::pair<int, int> signals[] = {
      {SIGINT, SIGINT}, {SIGTERM, SIGTERM}, {SIGHUP, SIGHUP}, {SIGQUIT, SIGTERM}};
  for (auto [sig, ends_by] : signals) {
    SCOPED_TRACE(strsignal(sig));
    support::TempDir user;
    SeedSources(user);
    const std::string root = user.Path("Library/Application Support/Acme Tool");
    base::exec::Command cmd{.path = publisher->WorkDir() + "/" + std::string(kExe),
                            .args = {"--headless"}};
    cmd.env = base::exec::FromParent({"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LANG"});
    cmd.env.push_back("HOME=" + user.path());
    cmd.process_group = true;  // the group a terminal signals
    pid_t group = 0;           // unreaped until Wait returns
    bool sent = false;
    std::string out;
    cmd.stdout_to = base::exec::Output::Call([&](std::string_view chunk) {
      out.append(chunk);
      // The first progress line comes from the running qob install.
      if (!sent && out.find('\n') != std::string::npos) {
        sent = true;
        EXPECT_EQ(::kill(-group, sig), 0);
      }
      return base::Error();
    });
    base::Result<base::exec::Process> p = base::exec::Process::Start(base::Background(), cmd);
    ASSERT_TRUE(p) << p.error().message();
    group = p->pid();
    base::Error err = p->Wait();
    ASSERT_TRUE(sent) << "no progress line: " << err.message();
    // The installer ends only once its qob has: none runs on in the root.
    EXPECT_THAT(RunningIn(root), ::testing::IsEmpty());
    // A qob that finished before the signal reached it leaves a finished
    // install, which ends as usual; a stopped one leaves no record.
    if (base::fs::ReadFile(root + "/installer.json")) {
      EXPECT_FALSE(err) << err.message();
    } else {
      const auto* status = base::As<base::exec::ExitError>(err);
      ASSERT_NE(status, nullptr) << err.message();
      EXPECT_EQ(status->signal, ends_by) << err.message() << "\n" << out;
    }
    if (sig == SIGHUP || sig == SIGQUIT) {
      RunResult again = Installer({"--headless"}, {{"HOME", user.path()}});
      EXPECT_EQ(again.code, 0) << again.err;
      EXPECT_TRUE(base::fs::ReadFile(root + "/installer.json"));
    }
  }
}

// A reader of the progress lines that goes away ("| head -1") does not
// stop the install: it completes, with its record and desktop entry, and
// no qob of it runs on.
TEST_F(InstallerTest, AReaderThatGoesAwayDoesNotStopTheInstall) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::fs::UniqueFd read_end(fds[0]), write_end(fds[1]);
  base::exec::Command cmd{.path = publisher->WorkDir() + "/" + std::string(kExe),
                          .args = {"--headless"}};
  cmd.env = base::exec::FromParent({"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LANG"});
  cmd.env.push_back("HOME=" + home.path());
  cmd.stdout_to = base::exec::Output::Fd(write_end.get());
  base::Result<base::exec::Process> p = base::exec::Process::Start(base::Background(), cmd);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_FALSE(write_end.Close("pipe"));
  // The first line, then the reader goes.
  char c = 0;
  while (::read(read_end.get(), &c, 1) == 1 && c != '\n') {
  }
  ASSERT_EQ(c, '\n');
  ASSERT_FALSE(read_end.Close("pipe"));
  base::Error err = p->Wait();
  EXPECT_FALSE(err) << err.message();
  WaitForProcessesIn(Root(), std::chrono::seconds(15));
  EXPECT_TRUE(base::fs::ReadFile(Root() + "/installer.json"));
  EXPECT_TRUE(base::fs::ReadFile(DesktopEntry()));
}

// A second Ctrl+C does not wait out the grace of a qob that ignores
// SIGTERM: the installer ends it at once.
TEST_F(InstallerTest, ASecondCtrlCCutsTheWait) {
  support::TempDir dev;
  const std::string stopped = dev.Path("stopped");
  const std::string wrapper =
      dev.Put("qob-wrapper",
              "#!/bin/sh\ncase \"$1\" in install)\n  trap 'echo term > \"" + stopped +
                  "\"' TERM\n  echo '{\"event\":\"resolve\"}'\n  while :; do sleep 1; "
                  "done;;\nesac\nexec '" +
                  *fast_qob + "' \"$@\"\n",
              0755);
  const std::string recipe = DevRecipe(dev, std::string(kPackage), "latest");
  base::exec::Command cmd{.path = QOB_INSTALLER,
                          .args = {"--headless", "--recipe", recipe, "--qob", wrapper}};
  cmd.env = base::exec::FromParent({"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LANG"});
  cmd.env.push_back("HOME=" + home.path());
  WrittenFile term(dev.path(), "stopped");
  pid_t pid = 0;  // unreaped until Wait returns
  bool sent = false;
  std::chrono::steady_clock::time_point second;
  cmd.stdout_to = base::exec::Output::Call([&](std::string_view chunk) {
    if (sent || chunk.find('\n') == std::string_view::npos) return base::Error();
    sent = true;
    EXPECT_EQ(::kill(pid, SIGINT), 0);
    // The wrapper got the installer's SIGTERM, and ignores it.
    EXPECT_TRUE(term.Wait(std::chrono::seconds(60)));
    second = std::chrono::steady_clock::now();
    EXPECT_EQ(::kill(pid, SIGINT), 0);
    return base::Error();
  });
  base::Result<base::exec::Process> p = base::exec::Process::Start(base::Background(), cmd);
  ASSERT_TRUE(p) << p.error().message();
  pid = p->pid();
  base::Error err = p->Wait();
  ASSERT_TRUE(sent) << err.message();
  // The grace is 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(5));
  const auto* status = base::As<base::exec::ExitError>(err);
  ASSERT_NE(status, nullptr) << err.message();
  EXPECT_EQ(status->signal, SIGINT);
  WaitForProcessesIn(Root(), std::chrono::seconds(15));
}

// A SIGTERM that reaches the installer while the uninstall's last qob
// completes all the same (that qob ignores it) leaves a finished
// uninstall, which exits 0 instead of by the signal.
TEST_F(InstallerTest, AFinishedUninstallEndsWithSuccess) {
  support::TempDir dev;
  const std::string wrapper = dev.Put(
      "qob-wrapper",
      "#!/bin/sh\nif [ \"$1 $2\" = \"setup apply\" ]; then trap '' TERM; kill -TERM $PPID; fi\n"
      "exec '" +
          *fast_qob + "' \"$@\"\n",
      0755);
  const std::string recipe = DevRecipe(dev, std::string(kPackage), "latest");
  RunResult install = Installer({"--headless", "--recipe", recipe, "--qob", wrapper});
  ASSERT_EQ(install.code, 0) << install.err;
  RunResult uninstall =
      Installer({"--headless", "--uninstall", "--recipe", recipe, "--qob", wrapper});
  EXPECT_EQ(uninstall.code, 0) << uninstall.err;
  EXPECT_FALSE(base::fs::ReadFile(DesktopEntry()));
  EXPECT_FALSE(base::fs::ReadFile(Root() + "/installer.json"));
}

// A self-hosted registry on a port: the recipe's package names it, the
// build check accepts it, and the installer installs from it. With that
// registry stopped, an update fails with qob's words and changes nothing.
TEST_F(InstallerTest, ARegistryWithAPortAndAnUpdateThatCannotReachIt) {
  base::Result<support::Registry> own = support::Registry::Start({});
  ASSERT_TRUE(own) << own.error().message();
  std::optional<support::Registry> ported(std::move(*own));
  // The push signs with a key of that registry's repository.
  const std::string keys = publisher->DataHome() + "/signing-keys";
  const std::vector<std::string> old_keys = support::Names(keys);
  Publish("1.0.0", &*ported);
  std::string port_key_file;
  for (const std::string& name : support::Names(keys)) {
    if (name.ends_with(".pub") && std::ranges::find(old_keys, name) == old_keys.end()) {
      port_key_file = keys + "/" + name;
    }
  }
  base::Result<core::trust::PublicKey> port_key =
      core::trust::minisign::ReadPublicKeyFile(port_key_file);
  ASSERT_TRUE(port_key) << port_key_file;
  const std::string port_key_id = core::trust::ID(*port_key).str();
  const std::string package = ported->host() + "/" + std::string(kPackage);
  ASSERT_NE(package.find(':'), std::string::npos);

  support::TempDir work;
  auto check = [&](const std::string& pkg) {
    work.Put("a.txt", "a\n");
    work.Put("Duzerazuvi",
             "name: zorvik/acme/tool\nversion: 1.0.0\ntype: generic\nfiles:\n"
             "  - {source: a.txt, target: a.txt}\ninstaller:\n"
             "  product: Acme Tool\n  id: dev.acme.tool\n  package: " +
                 pkg + "\n  key: " + *key_id + "\n  start: tool\n");
    return (*publisher)({"build", "--check", "--file", work.Path("Duzerazuvi")});
  };
  RunResult accepted = check("127.0.0.1:5000/acme/tool");
  EXPECT_EQ(accepted.code, 0) << accepted.err << accepted.out;
  RunResult refused = check("127.0.0.1:5000/acme/tool:1.0");
  EXPECT_NE(refused.code, 0);
  EXPECT_THAT(refused.out + refused.err,
              HasSubstr("installer.package \"127.0.0.1:5000/acme/tool:1.0\" must be "
                        "registry/namespace/name without a tag"));

  support::TempDir dev;
  const std::string key_text = base::fs::ReadFile(port_key_file).value_or("");
  const std::string key_line = key_text.substr(key_text.find('\n') + 1);
  const std::string recipe =
      dev.Put("recipe.json", "{\"product\":\"Acme Tool\",\"id\":\"dev.acme.tool\",\"package\":\"" +
                                 package + "\",\"channel\":\"latest\",\"key\":\"" + port_key_id +
                                 "\",\"start\":\"tool\",\"public_key\":\"" +
                                 key_line.substr(0, key_line.find('\n')) + "\"}");
  RunResult install = Installer({"--headless", "--recipe", recipe, "--qob", *fast_qob});
  ASSERT_EQ(install.code, 0) << install.err;
  base::json::Value settings =
      base::json::Value::parse(base::fs::ReadFile(Root() + "/installer.json").value_or("{}"));
  EXPECT_EQ(settings["package"], package);
  EXPECT_EQ(settings["name"], kPackage);
  EXPECT_EQ(settings["version"], "1.0.0");

  Publish("1.1.0", &*ported);
  ASSERT_EQ(Installer({"--skip", "1.1.0", "--recipe", recipe}).code, 0);
  const std::string before = base::fs::ReadFile(Root() + "/installer.json").value_or("");
  ported.reset();  // the registry stops
  RunResult update = Installer({"--headless", "--update", "--recipe", recipe, "--qob", *fast_qob});
  EXPECT_NE(update.code, 0) << update.out;
  EXPECT_THAT(update.err, HasSubstr("qob-installer: "));
  EXPECT_THAT(update.err, Not(HasSubstr("error: "))) << "qob's error comes without its prefix";
  EXPECT_EQ(base::fs::ReadFile(Root() + "/installer.json").value_or(""), before);
}

// The error of a failing child is qob's own error line, made safe for the
// terminal and written whole; a notice qob wrote before it is left out.
TEST_F(InstallerTest, TheChildsErrorReachesTheTerminalSafely) {
  support::TempDir dev;
  const std::string wrapper = dev.Put(
      "qob-wrapper",
      "#!/bin/sh\ncase \"$1\" in install)\n"
      "  printf 'no registry configured yet; added \"zorvik\" as the default\\n' >&2\n"
      "  printf 'error: pull \\033]0;owned\\007\\033[2J\\000rest: refused\\n' >&2; exit 1;;\n"
      "esac\nexec '" +
          *fast_qob + "' \"$@\"\n",
      0755);
  const std::string recipe =
      dev.Put("recipe.json", "{\"product\":\"Acme Tool\",\"id\":\"dev.acme.tool\",\"package\":\"" +
                                 std::string(kPackage) + "\",\"channel\":\"latest\",\"key\":\"" +
                                 *key_id + "\",\"start\":\"tool\"}");
  RunResult r = Installer({"--headless", "--recipe", recipe, "--qob", wrapper});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("qob-installer: pull ?]0;owned??[2J?rest: refused\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("no registry configured")));
  EXPECT_EQ(r.err.find('\033'), std::string::npos);
}

// Updates follow the recipe's channel tag, not the highest version of the
// repository: versions pushed without moving the tag (a staged release, a
// pre-release) are neither offered nor installed; once the tag moves, the
// update installs exactly that version.
TEST_F(InstallerTest, UpdatesFollowTheChannel) {
  const std::string package = "zorvik/acme/staged";
  PublishAs(package, "1.5.0", {"stable"});
  support::TempDir dev;
  const std::string recipe = DevRecipe(dev, package, "stable");
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--recipe", recipe, "--qob", *fast_qob});
    return Installer(args);
  };
  RunResult install = run({"--headless"});
  ASSERT_EQ(install.code, 0) << install.err;
  PublishAs(package, "1.6.0", {});
  PublishAs(package, "2.0.0-rc.1", {});
  RunResult check = run({"--check", "--json"});
  EXPECT_EQ(check.out, "{\"installed\":\"1.5.0\",\"update\":false}\n") << check.err;
  const std::string before = base::fs::ReadFile(Root() + "/installer.json").value_or("");
  RunResult update = run({"--headless", "--update"});
  ASSERT_EQ(update.code, 0) << update.err;
  EXPECT_EQ(base::fs::ReadFile(Root() + "/installer.json").value_or(""), before);
  RunResult again = run({"--headless"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("already installed, up to date"));
  EXPECT_THAT(again.out, Not(HasSubstr("1.6.0")));

  RunResult moved = (*publisher)({"tag", registry->host() + "/" + package + ":1.6.0", "stable"});
  ASSERT_EQ(moved.code, 0) << moved.err;
  check = run({"--check", "--json"});
  EXPECT_EQ(check.out, "{\"installed\":\"1.5.0\",\"latest\":\"1.6.0\",\"update\":true}\n")
      << check.err;
  update = run({"--headless", "--update"});
  ASSERT_EQ(update.code, 0) << update.err;
  base::json::Value settings =
      base::json::Value::parse(base::fs::ReadFile(Root() + "/installer.json").value_or("{}"));
  EXPECT_EQ(settings["version"], "1.6.0");
  EXPECT_EQ(run({"--check", "--json"}).out, "{\"installed\":\"1.6.0\",\"update\":false}\n");
}

// The disk use of the files under dir, each file counted once however many
// links it has.
int64_t DiskUse(const std::string& dir) {
  std::set<std::pair<dev_t, ino_t>> seen;
  int64_t bytes = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (lstat(e.path().c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) continue;
    bytes += static_cast<int64_t>(st.st_blocks) * 512;
  }
  return bytes;
}

// Three updates of a 24 MB product: the root's store keeps the active
// version and the one before it, and no more.
TEST_F(InstallerTest, UpdatesKeepTheRootSmall) {
  const std::string package = "zorvik/acme/big";
  constexpr size_t kProductBytes = 24 * 1000 * 1000;
  auto publish = [&](const std::string& version) {
    // Content of its own for each version, which does not compress.
    std::string data(kProductBytes, '\0');
    std::mt19937_64 random(std::hash<std::string>{}(version));
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      const uint64_t word = random();
      std::memcpy(data.data() + i, &word, 8);
    }
    PublishAs(package, version, {"stable"}, nullptr, {{"share/data.bin", std::move(data)}});
  };
  publish("1.0.0");
  support::TempDir dev;
  const std::string recipe = DevRecipe(dev, package, "stable");
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--recipe", recipe, "--qob", *fast_qob});
    return Installer(args);
  };
  RunResult install = run({"--headless"});
  ASSERT_EQ(install.code, 0) << install.err;
  for (const char* version : {"1.1.0", "1.2.0", "1.3.0"}) {
    SCOPED_TRACE(version);
    publish(version);
    RunResult update = run({"--headless", "--update"});
    ASSERT_EQ(update.code, 0) << update.err;
    // The tool copies in "installer" are of a fixed size, whatever the
    // product.
    const int64_t used = DiskUse(Root() + "/qob") + DiskUse(Root() + "/bin");
    RecordProperty("root_bytes_" + std::string(version), std::to_string(used));
    EXPECT_LT(static_cast<double>(used), 2.2 * kProductBytes)
        << used << " bytes in the root after updating to " << version;
  }
  EXPECT_EQ(base::json::Value::parse(
                base::fs::ReadFile(Root() + "/installer.json").value_or("{}"))["version"],
            "1.3.0");
}

// A second product of the same display name (another id or package) is
// refused with both named, changes nothing, and the first still starts.
// Running the first's installer again repairs what the user deleted.
TEST_F(InstallerTest, OneProductPerRootAndARerunRepairs) {
  RunResult install = Installer({"--headless"});
  ASSERT_EQ(install.code, 0) << install.err;
  const std::string before = base::fs::ReadFile(Root() + "/installer.json").value_or("");
  const std::string installer_copy =
      base::fs::ReadFile(Root() + "/installer/qob-installer").value_or("");
  support::TempDir dev;
  PublishAs("zorvik/other/tool", "3.0.0-rc.1", {"latest"});
  struct Case {
    std::string name, package, id;
  };
  const Case others[] = {
      {"another id", std::string(kPackage), "com.other.tool"},
      {"another package", "zorvik/other/tool", "dev.acme.tool"},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    const std::string recipe = DevRecipe(dev, c.package, "latest", c.id);
    for (const char* mode : {"--headless", "--update", "--uninstall"}) {
      RunResult r = Installer({"--headless", mode, "--recipe", recipe, "--qob", *fast_qob});
      EXPECT_EQ(r.code, 1) << mode;
      EXPECT_THAT(r.err, HasSubstr(" belongs to Acme Tool (dev.acme.tool, package " +
                                   std::string(kPackage) + "), not to Acme Tool (" + c.id +
                                   ", package " + c.package + ")"))
          << mode;
    }
    EXPECT_EQ(base::fs::ReadFile(Root() + "/installer.json").value_or(""), before);
    // Compared as a whole: the copy is a program, too long to print.
    EXPECT_TRUE(base::fs::ReadFile(Root() + "/installer/qob-installer").value_or("") ==
                installer_copy);
  }

  // The user deletes the command link and the desktop entry; setup again
  // puts them back, and the first product starts.
  ASSERT_FALSE(base::fs::RemoveAll(Root() + "/bin/tool"));
  ASSERT_FALSE(base::fs::RemoveAll(DesktopEntry()));
  WrittenFile started(home.path(), "started");
  RunResult again = Installer({"--headless", "--start"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("already installed, up to date"));
  EXPECT_TRUE(base::fs::ReadFile(DesktopEntry())) << "the desktop entry is back";
  ASSERT_TRUE(started.Wait(std::chrono::seconds(60))) << "the product did not start";

  // An update with the channel unmoved notices a deleted entry too.
  ASSERT_FALSE(base::fs::RemoveAll(DesktopEntry()));
  RunResult update = Installer({"--headless", "--update"});
  ASSERT_EQ(update.code, 0) << update.err;
  EXPECT_THAT(update.out, HasSubstr("already up to date"));
  EXPECT_TRUE(base::fs::ReadFile(DesktopEntry())) << "the desktop entry is back";
}

// Two products of one package in one home, each with its own root: each
// has its own desktop entry, and keeps it through the other's install,
// re-run and uninstall. An entry that is not what a product wrote is never
// removed by it.
TEST_F(InstallerTest, TwoProductsOfOnePackageKeepTheirOwnEntries) {
  support::TempDir dev;
  const std::string beta_recipe =
      DevRecipe(dev, std::string(kPackage), "latest", "dev.acme.tool.beta", "Acme Tool Beta");
  const std::string sources = base::fs::ReadFile(Root() + "/qob/data/sources.json").value_or("");
  auto seed_beta = [&] {
    home.Put("Library/Application Support/Acme Tool Beta/qob/data/sources.json", sources);
  };
  seed_beta();
  auto beta = [&](const std::string& mode) {
    std::vector<std::string> args = {"--headless"};
    if (!mode.empty()) args.push_back(mode);
    args.insert(args.end(), {"--recipe", beta_recipe, "--qob", *fast_qob});
    return Installer(args);
  };
  const std::string stable_entry = DesktopEntry();
  const std::string beta_entry = DesktopEntry(std::string(kPackage), "Acme Tool Beta");
  auto entry_of = [](const std::string& path) {
    return base::fs::ReadFile(path).value_or("(none)");
  };

  RunResult stable = Installer({"--headless"});
  ASSERT_EQ(stable.code, 0) << stable.err;
  RunResult beta_install = beta("");
  ASSERT_EQ(beta_install.code, 0) << beta_install.err;
  EXPECT_THAT(beta_install.err, Not(HasSubstr("conflict")));
  const std::string stable_text = entry_of(stable_entry), beta_text = entry_of(beta_entry);
  EXPECT_THAT(stable_text, HasSubstr("Name=Acme Tool\n"));
  EXPECT_THAT(beta_text, HasSubstr("Name=Acme Tool (Acme Tool Beta)\n"));
  EXPECT_THAT(beta_text, HasSubstr("Acme Tool Beta/bin/tool"));

  // The stable entry deleted: the beta's re-run leaves it alone, the
  // stable's brings it back; then the beta's goes, and the stable's stays.
  ASSERT_FALSE(base::fs::RemoveAll(stable_entry));
  RunResult rerun = beta("");
  ASSERT_EQ(rerun.code, 0) << rerun.err;
  EXPECT_EQ(entry_of(stable_entry), "(none)");
  EXPECT_EQ(entry_of(beta_entry), beta_text);
  RunResult repair = Installer({"--headless"});
  ASSERT_EQ(repair.code, 0) << repair.err;
  EXPECT_EQ(entry_of(stable_entry), stable_text);
  EXPECT_EQ(entry_of(beta_entry), beta_text);
  RunResult beta_gone = beta("--uninstall");
  ASSERT_EQ(beta_gone.code, 0) << beta_gone.err;
  EXPECT_EQ(entry_of(beta_entry), "(none)");
  EXPECT_EQ(entry_of(stable_entry), stable_text);

  // The beta again; the stable's entry file now holds what another wrote:
  // the stable's uninstall leaves it and tells it, and the beta's stays.
  seed_beta();
  ASSERT_EQ(beta("").code, 0);
  home.Put(stable_entry.substr(home.path().size() + 1), "[Desktop Entry]\nName=Mine\n");
  RunResult stable_gone = Installer({"--headless", "--uninstall"});
  ASSERT_EQ(stable_gone.code, 0) << stable_gone.err;
  EXPECT_EQ(entry_of(stable_entry), "[Desktop Entry]\nName=Mine\n");
  EXPECT_EQ(entry_of(beta_entry), beta_text);
  RunResult check = beta("--check");
  EXPECT_EQ(check.code, 0) << check.err;
}

// A newer installer whose qob is no program for this machine (another
// platform's): its update and its setup over the installed product fail,
// and the root's tools stay as they were, byte for byte, so that the
// root's installer still checks and uninstalls.
TEST_F(InstallerTest, ANewQobThatCannotRunHereReplacesNothing) {
  RunResult install = Installer({"--headless"});
  ASSERT_EQ(install.code, 0) << install.err;
  const std::string foreign = publisher->tmp.Put("foreign-qob",
                                                 std::string("\x7f"
                                                             "ELF\x02\x01\x01",
                                                             7) +
                                                     std::string(4096, '\0'),
                                                 0755);
  RunResult built = (*publisher)({"installer", "build", "--qob", foreign, "--installer",
                                  QOB_INSTALLER, "--platform", "windows/amd64", "--version",
                                  "2.0.0", "--output", "dist-foreign"});
  ASSERT_EQ(built.code, 0) << built.err;
  const std::string newer =
      publisher->WorkDir() + "/dist-foreign/Acme-Tool-Setup-2.0.0-windows-amd64.exe";
  const std::string tools[] = {"installer/qob", "installer/qob-installer", "installer.json"};
  std::map<std::string, std::string> before;
  for (const std::string& t : tools) before[t] = base::fs::ReadFile(Root() + "/" + t).value_or("");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--headless", "--update"}, {"--headless"}}) {
    RunResult r = Installer(args, {}, newer);
    EXPECT_EQ(r.code, 1) << args.size();
    EXPECT_THAT(r.err, HasSubstr("copy qob: the new qob does not run here: "));
    for (const std::string& t : tools) {
      // Compared as a whole: the copies are programs, too long to print.
      EXPECT_TRUE(base::fs::ReadFile(Root() + "/" + t).value_or("") == before[t]) << t;
    }
  }
  const std::string root_copy = Root() + "/installer/qob-installer";
  RunResult check = Installer({"--check", "--json"}, {}, root_copy);
  EXPECT_EQ(check.code, 0) << check.err;
  const std::string installed =
      base::json::Value::parse(before["installer.json"])["version"].get<std::string>();
  EXPECT_EQ(check.out, "{\"installed\":\"" + installed + "\",\"update\":false}\n");
  RunResult uninstall = Installer({"--headless", "--uninstall"}, {}, root_copy);
  EXPECT_EQ(uninstall.code, 0) << uninstall.err;
  EXPECT_FALSE(base::fs::ReadFile(DesktopEntry())) << "the desktop entry stayed";
}

// --skip racing --update, round after round, the skip started once the
// update reports (it then holds the root's lock): the record always names
// the version that is installed, and the skip, which waits for the lock,
// is never lost to the update's write nor written over its version.
TEST_F(InstallerTest, ASkipDuringAnUpdateKeepsTheRecordTrue) {
  // A package of its own, whose channel moves every round.
  const std::string package = "zorvik/race/tool";
  PublishAs(package, "1.0.0", {"latest"});
  support::TempDir dev;
  const std::string recipe = DevRecipe(dev, package, "latest");
  auto run = [&](std::vector<std::string> args,
                 const std::function<void(std::string_view)>& on_out = nullptr) {
    args.insert(args.end(), {"--recipe", recipe, "--qob", *fast_qob});
    return Installer(args, {}, "", on_out);
  };
  RunResult install = run({"--headless"});
  ASSERT_EQ(install.code, 0) << install.err;
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    const std::string version = fmt::format("1.{}.0", round);
    PublishAs(package, version, {"latest"});
    std::optional<RunResult> skip;
    std::thread skipper;
    RunResult update = run({"--headless", "--update"}, [&](std::string_view) {
      if (!skipper.joinable()) skipper = std::thread([&] { skip = run({"--skip", "9.9.9"}); });
    });
    ASSERT_TRUE(skipper.joinable()) << update.out;
    skipper.join();
    ASSERT_EQ(update.code, 0) << update.err;
    ASSERT_EQ(skip->code, 0) << skip->err;
    base::json::Value record =
        base::json::Value::parse(base::fs::ReadFile(Root() + "/installer.json").value_or("{}"));
    EXPECT_EQ(record["version"], version);
    EXPECT_EQ(record["skipped"], "9.9.9");
    const std::string active = base::fs::ReadFile(Root() + "/installer.json").value_or("");
    RunResult check = run({"--check", "--json"});
    ASSERT_EQ(check.code, 0) << check.err;
    EXPECT_EQ(check.out, "{\"installed\":\"" + version + "\",\"update\":false}\n") << active;
  }
}

// The publisher moves to a new key: an installer carrying it, run over the
// product installed under the old key, installs the version the new key
// signs, and makes the new key the repository's one pin: a later version
// signed with the old key is refused.
TEST_F(InstallerTest, AnInstallerCarryingANewKeyRotatesThePin) {
  const std::string package = "zorvik/rotate/tool";
  PublishAs(package, "1.0.0", {"latest"});
  support::TempDir dev;
  const std::string old_recipe = DevRecipe(dev, package, "latest");
  RunResult install = Installer({"--headless", "--recipe", old_recipe, "--qob", *fast_qob});
  ASSERT_EQ(install.code, 0) << install.err;

  // Version 1.5.0, pushed unsigned and signed with a new key.
  Qob& q = *publisher;
  RunResult keygen = q({"trust", "keygen", "rotate/new-key"});
  ASSERT_EQ(keygen.code, 0) << keygen.err;
  manifest::Manifest m = support::TestManifest(package, "1.5.0");
  m.Entrypoints["tool"] = "bin/tool";
  m.Operations = {{.Op = "desktop-app", .Params = {{"name", "Acme Tool"}, {"entrypoint", "tool"}}}};
  const std::string bundle = q.WorkDir() + "/bundle-rotate-1.5.0";
  support::WriteBundle(bundle, m, {{"bin/tool", "#!/bin/sh\n", 0755}});
  const std::string ref = registry->host() + "/" + package + ":1.5.0";
  RunResult push = q({"push", "--no-sign", "--tag", "latest", ref, bundle});
  ASSERT_EQ(push.code, 0) << push.err;
  RunResult sign = q({"trust", "sign", "--key", q.WorkDir() + "/rotate/new-key", ref});
  ASSERT_EQ(sign.code, 0) << sign.err;
  const std::string new_recipe = DevRecipe(dev, package, "latest", "dev.acme.tool", "Acme Tool",
                                           q.WorkDir() + "/rotate/new-key.pub");

  RunResult rotated = Installer({"--headless", "--recipe", new_recipe, "--qob", *fast_qob});
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  base::json::Value record =
      base::json::Value::parse(base::fs::ReadFile(Root() + "/installer.json").value_or("{}"));
  EXPECT_EQ(record["version"], "1.5.0");

  // 1.6.0 signed with the old key (the repository's auto-sign key).
  PublishAs(package, "1.6.0", {"latest"});
  RunResult update =
      Installer({"--headless", "--update", "--recipe", new_recipe, "--qob", *fast_qob});
  EXPECT_EQ(update.code, 1) << update.out;
  EXPECT_THAT(update.err, HasSubstr("sign")) << update.err;
  record = base::json::Value::parse(base::fs::ReadFile(Root() + "/installer.json").value_or("{}"));
  EXPECT_EQ(record["version"], "1.5.0");
}

// An installer.json that does not decode: installing again starts over,
// and uninstalling removes the package and its desktop entry.
TEST_F(InstallerTest, ADamagedRecordHasAWayOut) {
  ASSERT_EQ(Installer({"--headless"}).code, 0);
  home.Put("Library/Application Support/Acme Tool/installer.json", "{damaged");
  RunResult check = Installer({"--check"});
  EXPECT_EQ(check.code, 1);
  EXPECT_THAT(check.err, HasSubstr("installer.json: "));
  RunResult reinstall = Installer({"--headless"});
  ASSERT_EQ(reinstall.code, 0) << reinstall.err;
  EXPECT_EQ(base::json::Value::parse(
                base::fs::ReadFile(Root() + "/installer.json").value_or("{}"))["name"],
            kPackage);
  home.Put("Library/Application Support/Acme Tool/installer.json", "{damaged");
  // Without the root's qob copy too: the payload's qob removes the entry.
  ASSERT_FALSE(base::fs::RemoveAll(Root() + "/installer/qob"));
  RunResult uninstall = Installer({"--headless", "--uninstall"});
  ASSERT_EQ(uninstall.code, 0) << uninstall.err;
  EXPECT_FALSE(base::fs::ReadFile(DesktopEntry())) << "the desktop entry stayed";
  EXPECT_FALSE(base::fs::ReadFile(Root() + "/installer.json"));
}

TEST_F(InstallerTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--headless", "--option", "docs=no"}, "want key=true or key=false"},
      {{"--nope"}, "qob-installer: flag provided but not defined: -nope\n"},
      {{"--headless", "--update"},
       "qob-installer: Acme Tool is not installed by an installer here\n"},
      // A process id that would wrap to another's, and an empty version.
      {{"--headless", "--update", "--wait", "4294967297"},
       "qob-installer: --wait 4294967297 is not a process id\n"},
      {{"--headless", "--update", "--wait", "-1"},
       "qob-installer: --wait -1 is not a process id\n"},
      {{"--skip", ""}, "invalid value \"\" for flag -skip: want a version"},
  };
  for (const Case& c : cases) {
    RunResult r = Installer(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.out, "");
  }
  // The failed update wrote nothing into the root: no tools for a product
  // that is not there.
  EXPECT_FALSE(base::fs::ReadDir(Root() + "/installer"));
  EXPECT_EQ(Installer({"--skip", "1.0.0"}).code, 0);
  EXPECT_FALSE(base::fs::ReadFile(Root() + "/installer.json"));
}

// An update to a version whose desktop entry differs puts the new entry in
// place; a deleted entry comes back with the next run; and the run checks
// that every install operation is in place, so an operation that setup
// left undone fails it instead of passing for success.
TEST_F(InstallerTest, TheInstallOperationsAreInPlaceAfterAnUpdate) {
  const std::string package = "zorvik/acme/entry";
  PublishAs(package, "1.0.0", {"stable"});
  support::TempDir dev;
  const std::string recipe = DevRecipe(dev, package, "stable");
  auto run = [&](std::vector<std::string> args, const std::string& qob) {
    args.insert(args.end(), {"--recipe", recipe, "--qob", qob});
    return Installer(args);
  };
  RunResult install = run({"--headless"}, *fast_qob);
  ASSERT_EQ(install.code, 0) << install.err;
  ASSERT_TRUE(base::fs::ReadFile(DesktopEntry(package)));

  // A qob whose setup leaves the entry undone (and says nothing) fails the
  // run with the change that is still to be made.
  const std::string lazy =
      dev.Put("lazy-qob",
              "#!/bin/sh\nif [ \"$1 $2\" = \"setup apply\" ]; then exit 0; fi\n"
              "exec '" +
                  *fast_qob + "' \"$@\"\n",
              0755);
  ASSERT_FALSE(base::fs::RemoveAll(DesktopEntry(package)));
  RunResult undone = run({"--headless"}, lazy);
  EXPECT_EQ(undone.code, 1) << undone.out;
  EXPECT_THAT(undone.err, HasSubstr("the install operation desktop-app"));
  EXPECT_THAT(undone.err, HasSubstr("of " + package + " is not in place (setup would"));

  PublishAs(package, "1.4.0", {"stable"}, nullptr, {}, "Acme Tool 1.4");
  auto in_place = [&](const RunResult& r) {
    EXPECT_EQ(r.code, 0) << r.err;
    base::Result<std::string> entry = base::fs::ReadFile(DesktopEntry(package));
    ASSERT_TRUE(entry) << "the run lost the desktop entry:\n" << r.out;
    EXPECT_THAT(*entry, HasSubstr("Name=Acme Tool 1.4"));
  };
  RunResult update = run({"--headless", "--update"}, *fast_qob);
  in_place(update);
  EXPECT_THAT(update.out, HasSubstr("1.4.0"));

  ASSERT_FALSE(base::fs::RemoveAll(DesktopEntry(package)));
  RunResult again = run({"--headless"}, *fast_qob);
  in_place(again);
}

// A newer installer whose recipe names the package at another registry:
// the installer moves the install there (at the same version too), and
// the next update comes from there.
TEST_F(InstallerTest, AMovedPackageIsFollowed) {
  const std::string package = "zorvik/acme/moving";
  PublishAs(package, "1.0.0", {"latest"});
  support::TempDir dev;
  RunResult install =
      Installer({"--headless", "--recipe", DevRecipe(dev, package, "latest"), "--qob", *fast_qob});
  ASSERT_EQ(install.code, 0) << install.err;

  base::Result<support::Registry> started = support::Registry::Start({});
  ASSERT_TRUE(started) << started.error().message();
  support::Registry other(std::move(*started));
  PublishAs(package, "1.0.0", {"latest"}, &other);
  const std::string moved_package = other.host() + "/" + package;
  const std::string key_text = base::fs::ReadFile(package_keys->at(moved_package)).value_or("");
  const std::string key_line = key_text.substr(key_text.find('\n') + 1);
  base::Result<core::trust::PublicKey> key =
      core::trust::minisign::ReadPublicKeyFile(package_keys->at(moved_package));
  ASSERT_TRUE(key);
  const std::string recipe =
      dev.Put("moved/recipe.json",
              base::json::Value{{"product", "Acme Tool"},
                                {"id", "dev.acme.tool"},
                                {"package", moved_package},
                                {"channel", "latest"},
                                {"key", core::trust::ID(*key).str()},
                                {"start", "tool"},
                                {"public_key", key_line.substr(0, key_line.find('\n'))}}
                  .dump());
  RunResult moved = Installer({"--headless", "--recipe", recipe, "--qob", *fast_qob});
  ASSERT_EQ(moved.code, 0) << moved.err;
  EXPECT_THAT(moved.out, HasSubstr(R"("event":"moved")"));
  // The new repository's key is another one: qob keeps the old pin, and
  // the installer accepts the recipe's key there, saying so.
  EXPECT_THAT(moved.err, HasSubstr("Acme Tool moved to " + moved_package +
                                   ": accepting the installer's publisher key " +
                                   core::trust::ID(*key).str() + " there"));
  base::json::Value settings =
      base::json::Value::parse(base::fs::ReadFile(Root() + "/installer.json").value_or("{}"));
  EXPECT_EQ(settings["package"], moved_package);
  EXPECT_EQ(settings["version"], "1.0.0");
  EXPECT_TRUE(base::fs::ReadFile(DesktopEntry(package)));

  // Only the new registry has 1.1.0.
  PublishAs(package, "1.1.0", {"latest"}, &other);
  RunResult update = Installer({"--headless", "--update", "--recipe", recipe, "--qob", *fast_qob});
  ASSERT_EQ(update.code, 0) << update.err;
  EXPECT_THAT(update.err, Not(HasSubstr("--force")));
  settings =
      base::json::Value::parse(base::fs::ReadFile(Root() + "/installer.json").value_or("{}"));
  EXPECT_EQ(settings["version"], "1.1.0");
  EXPECT_TRUE(base::fs::ReadFile(DesktopEntry(package)));
}

// A qob for the installer that stands in for a long download: "install"
// says that it downloads, then runs then (shell text), then installs.
std::string SlowQob(const support::TempDir& dev, const std::string& qob, const std::string& then) {
  return dev.Put("slow-qob",
                 "#!/bin/sh\ncase \"$1\" in install)\n"
                 "  echo '{\"event\":\"download\",\"bytes\":1,\"total\":24000000}'\n  " +
                     then + ";;\nesac\nexec '" + qob + "' \"$@\"\n",
                 0755);
}

// Starts the installer at path with args as an end user whose home is
// home; on_line runs once, at its first line of standard output.
base::Result<base::exec::Process> StartInstaller(const std::string& path,
                                                 const std::vector<std::string>& args,
                                                 const std::string& home, std::string* out,
                                                 std::function<void()> on_line) {
  base::exec::Command cmd{.path = path, .args = args};
  cmd.env = base::exec::FromParent({"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LANG"});
  cmd.env.push_back("HOME=" + home);
  cmd.stdout_to = base::exec::Output::Call([out, on_line](std::string_view chunk) {
    const bool first = out->find('\n') == std::string::npos;
    out->append(chunk);
    if (first && out->find('\n') != std::string::npos) on_line();
    return base::Error();
  });
  return base::exec::Process::Start(base::Background(), cmd);
}

// An uninstall started while an install downloads is refused and removes
// nothing; the install then completes. Never do both succeed with the
// product gone.
TEST_F(InstallerTest, AnUninstallDuringADownloadIsRefused) {
  support::TempDir dev;
  const std::string gate = dev.Path("gate");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const std::string slow = SlowQob(dev, *fast_qob, "read line < '" + gate + "'");
  const std::string recipe = DevRecipe(dev, std::string(kPackage), "latest");
  RunResult uninstall;
  std::string out;
  base::Result<base::exec::Process> install = StartInstaller(
      QOB_INSTALLER, {"--headless", "--recipe", recipe, "--qob", slow}, home.path(), &out, [&] {
        uninstall = Installer({"--headless", "--uninstall", "--recipe", recipe, "--qob", slow});
        // Lets the download go on: the write waits for the reader.
        base::Result<base::fs::UniqueFd> w = base::fs::Open(gate, O_WRONLY);
        ASSERT_TRUE(w);
        ASSERT_FALSE(base::fs::WriteAll(w->get(), "go\n", gate));
      });
  ASSERT_TRUE(install) << install.error().message();
  base::Error err = install->Wait();
  EXPECT_FALSE(err) << err.message() << "\n" << out;
  EXPECT_EQ(uninstall.code, 1) << uninstall.out;
  EXPECT_EQ(uninstall.err,
            "qob-installer: another installer is working on Acme Tool: nothing was removed; try "
            "again once it has finished\n");
  EXPECT_TRUE(base::fs::ReadFile(Root() + "/installer.json"));
  EXPECT_TRUE(base::fs::ReadFile(DesktopEntry()));
  EXPECT_TRUE(base::fs::ReadFile(Root() + "/bin/tool"));
}

// kill -9 of the installer while its qob works: that qob ends with it, at
// whichever moment of its start the kill lands.
TEST_F(InstallerTest, AKilledInstallerLeavesNoQob) {
  support::TempDir dev;
  // A qob that would work on for ever.
  const std::string slow =
      SlowQob(dev, *fast_qob, "exec '" + *fast_qob + "' serve --allow-root --listen 127.0.0.1:0");
  const std::string recipe = DevRecipe(dev, std::string(kPackage), "latest");
  std::string out;
  pid_t pid = 0;  // unreaped until Wait returns
  base::Result<base::exec::Process> install =
      StartInstaller(QOB_INSTALLER, {"--headless", "--recipe", recipe, "--qob", slow}, home.path(),
                     &out, [&] { EXPECT_EQ(::kill(pid, SIGKILL), 0); });
  ASSERT_TRUE(install) << install.error().message();
  pid = install->pid();
  (void)install->Wait();
  ASSERT_NE(out.find('\n'), std::string::npos) << "no progress line";
  const auto killed = std::chrono::steady_clock::now();
  WaitForProcessesIn(Root(), std::chrono::seconds(5));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(5));
  // What a failure leaves running goes now.
  for (const std::string& left : RunningIn(Root())) ::kill(std::stoi(left), SIGKILL);
}

}  // namespace
}  // namespace qob::tests::e2e
