// qob serve and qob serve token, run as a user runs them: the token
// outputs and usage errors, and one server over the real store backend
// against docker-registry on loopback, driven through its JSON API and by
// clients that never logged in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>
#include <signal.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/unicode.hpp"
#include "core/trust/testing.hpp"
#include "internal/serve/test_server.hpp"
#include "tests/e2e/outside_text.hpp"
#include "tests/e2e/registry_fixture.hpp"
#include "tests/support/fake_registry.hpp"

namespace qob::tests::e2e {
namespace {

TEST(ServeToken, PrintsRotatesAndWrapsTheToken) {
  Qob qob;
  RunResult first = qob({"serve", "token"});
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(first.out.size(), 44u) << first.out;  // 43 characters and a line feed
  EXPECT_EQ(qob({"serve", "token"}).out, first.out);
  RunResult url = qob({"serve", "token", "--url", "http://127.0.0.1:7470"});
  EXPECT_EQ(url.out, "http://127.0.0.1:7470/#token=" + first.out);
  RunResult rotated = qob({"serve", "token", "--rotate"});
  ASSERT_EQ(rotated.code, 0);
  EXPECT_NE(rotated.out, first.out);
  EXPECT_EQ(qob({"serve", "token"}).out, rotated.out);

  // A short hand-written token is refused by both commands.
  qob.tmp.Put("state/serve/token", "a\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"serve", "token"},
        std::vector<std::string>{"serve", "--allow-root", "--listen", "127.0.0.1:0"}}) {
    RunResult refused = qob(args);
    EXPECT_NE(refused.code, 0);
    EXPECT_NE(refused.err.find("qob serve token --rotate"), std::string::npos) << refused.err;
  }
}

TEST(ServeToken, UsageErrors) {
  Qob qob;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"serve", "token", "extra"}, "usage: qob serve token [--rotate] [--url base-url]"},
      {{"serve", "--allow-root", "token"},
       "usage: qob serve [--listen host:port] [options] | qob serve token [--rotate] [--url "
       "base-url]"},
      {{"serve", "--allow-root", "--listen", "0.0.0.0:7470"},
       "0.0.0.0:7470 is not a loopback address"},
      {{"serve", "--allow-root", "--base-path", "x"}, "invalid base path \"x\""},
      {{"serve", "--allow-root", "--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"serve", "--nope"}, "flag provided but not defined: -nope"},
  };
  for (const Case& c : cases) {
    RunResult r = qob(c.args);
    EXPECT_EQ(r.code, 2) << c.args[1];
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  if (::geteuid() == 0) {
    RunResult root = qob({"serve", "--listen", "127.0.0.1:0"});
    EXPECT_EQ(root.code, 2);
    EXPECT_NE(root.err.find("qob serve does not run as root by default: run it as the user whose "
                            "packages it manages (for the --system store, see \"qob manual "
                            "serve\" and --allow-root)"),
              std::string::npos)
        << root.err;
  }
}

// The option texts of -h: those of the options as documented, where a
// safer behaviour changed one (rotation, the host check) the program's own.
TEST(ServeToken, HelpTexts) {
  Qob qob;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  } cases[] = {
      {{"serve", "-h"},
       {"  -allow-root\n    \trun even as root (needed only to manage the --system store on "
        "Unix)\n",
        "  -allowed-host value\n    \tadditional host name requests may use (repeatable; IP "
        "addresses and localhost always work, other names only when listed or named by "
        "--public-url)\n",
        "  -base-path string\n    \tURL path the UI is served under (for a reverse proxy "
        "forwarding a sub-path) (default \"/\")\n",
        "  -insecure-http\n    \tallow plain HTTP on a non-loopback address (only behind a "
        "TLS-terminating proxy on a trusted network)\n",
        "  -listen string\n    \thost:port to listen on; anything but a loopback address needs "
        "--tls-cert/--tls-key or --insecure-http (default \"127.0.0.1:7470\")\n",
        "  -public-url string\n    \tURL browsers use to reach the UI when it is not the listen "
        "address (a reverse proxy)\n",
        "  -shutdown-timeout duration\n    \thow long stopping waits for a running job (default "
        "2m0s)\n",
        "  -tls-cert string\n    \tserve HTTPS with this certificate (PEM)\n",
        "  -tls-key string\n    \tprivate key for --tls-cert (PEM)\n"}},
      {{"serve", "token", "-h"},
       {"  -rotate\n    \treplace the token (sessions opened with the old token end, also in a "
        "running qob serve)\n",
        "  -url string\n    \tprint a login URL for this base URL instead "
        "(http://127.0.0.1:7470/); the token travels in the URL fragment, which browsers never "
        "send to a server\n"}},
  };
  for (const Case& c : cases) {
    RunResult r = qob(c.args);
    EXPECT_EQ(r.code, 0) << c.args.size();
    for (const std::string& line : c.lines) EXPECT_NE(r.err.find(line), std::string::npos) << line;
  }
}

// One qob serve over the real backend, with a registry source "local".
class ServeTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    qob.tmp.Put("data/trust-policy.json", "{\"require_signatures\": false, \"rules\": null}\n");
    RunResult added = qob({"registry", "add", "local", registry->host()});
    ASSERT_EQ(added.code, 0) << added.err;
    ASSERT_EQ(Push("hello", "1.0.0").code, 0);
    Start();
  }
  void TearDown() override { Stop(); }

  // Starts qob serve; with files ("soft:hard"), under that limit of open
  // files.
  void Start(const std::string& files = "") {
    base::exec::Command cmd{.path = QOB_BINARY,
                            .args = {"serve", "--allow-root", "--listen", "127.0.0.1:0"},
                            .env = {}};
    if (!files.empty()) {
      cmd.args.insert(cmd.args.begin(), {"--nofile=" + files, "--", cmd.path});
      cmd.path = "/usr/bin/prlimit";
    }
    // What an earlier server of the test wrote is not this one's.
    exited_ = false;
    err_.clear();
    for (const auto& [name, value] : qob.env()) {
      // The sanitizer's quarantine kept small, so that the server's memory
      // shows what it holds.
      cmd.env.push_back(name + "=" + value +
                        (name == "ASAN_OPTIONS" ? ":quarantine_size_mb=4" : ""));
    }
    cmd.stderr_to = base::exec::Output::Call([this](std::string_view chunk) {
      std::lock_guard l(mu_);
      err_.append(chunk);
      cv_.notify_all();
      return base::Error{};
    });
    auto process = base::exec::Process::Start(base::Background(), cmd);
    ASSERT_TRUE(process) << process.error().message();
    process_.emplace(std::move(*process));
    waiter_ = std::thread([this] {
      base::Error err = process_->Wait();
      std::lock_guard l(mu_);
      exited_ = true;
      exit_error_ = err;
      cv_.notify_all();
    });
    std::string port;
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(60), [&] {
      return exited_ ||
             RE2::PartialMatch(err_, "listening on http://127\\.0\\.0\\.1:(\\d+)/ \\(user store\\)",
                               &port);
    })) << err_;
    ASSERT_FALSE(port.empty()) << err_;
    port_ = std::stoi(port);
  }
  // Stops the server; it must end cleanly, so that a crash at any moment
  // of a case (a sanitizer's report, say) fails the case with what the
  // server said.
  void Stop() {
    if (!waiter_.joinable()) return;
    process_->Signal(SIGTERM);
    waiter_.join();
    constexpr std::size_t kShown = 32000;
    EXPECT_FALSE(exit_error_) << "qob serve did not end cleanly: " << exit_error_.message() << "\n"
                              << (err_.size() > kShown ? "…" + err_.substr(err_.size() - kShown)
                                                       : err_);
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(60));
    return c;
  }
  void Login() {
    auto res = Client().Post("/api/login", base::json::Value{{"token", Token()}}.dump(),
                             "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    std::string set = res->get_header_value("Set-Cookie");
    base::json::Value state = base::json::Value::parse(res->body);
    headers_ = {{"Cookie", set.substr(0, set.find(';'))},
                {"X-Qob-Session", state["session"].get<std::string>()},
                {"X-Qob-CSRF", state["csrf"].get<std::string>()}};
  }
  // The server's resident memory and its peak since the last reset, in KiB.
  int64_t Memory(const char* field) {
    std::ifstream status("/proc/" + std::to_string(process_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with(field)) return std::stoll(line.substr(std::strlen(field)));
    }
    ADD_FAILURE() << "no " << field;
    return 0;
  }
  // How far the server's memory rose above what it held before fn, in MiB.
  double GrowthMiB(const std::function<void()>& fn) {
    std::ofstream("/proc/" + std::to_string(process_->pid()) + "/clear_refs") << "5";
    int64_t before = Memory("VmRSS:");
    fn();
    return static_cast<double>(Memory("VmHWM:") - before) / 1024;
  }
  // 1000 strangers, each in a header sent a byte every 500 ms and ended
  // every 5 s, within the header's 10 s, for the next one to begin: so
  // they hold every connection the server lets them keep for as long as
  // the owner asks. Each first asks for something whole, so that its answer
  // (or its end, for one ended to make room) shows the server has taken it
  // in. Once the server has taken in every stranger, the owner's requests,
  // each on a connection of its own as a new tab makes it, and on one kept
  // alive, until one is not answered within 10 s: how many of the 40 were
  // answered, and the slowest answer. The owner is logged in.
  std::pair<int, std::chrono::steady_clock::duration> OwnerAmongStrangers() {
    using Clock = std::chrono::steady_clock;
    using serve::testing::RawConnection;
    constexpr std::size_t kStrangers = 1000;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const std::string slow = "GET /api/health HTTP/1.1\r\n" + host + "X-Slow: a";
    struct Stranger {
      std::unique_ptr<RawConnection> conn;
      std::string got;
      bool open = true;
    };
    std::vector<Stranger> strangers(kStrangers);
    for (Stranger& s : strangers) {
      s.conn = std::make_unique<RawConnection>(port_);
      s.conn->Send("GET /api/health HTTP/1.1\r\n" + host + "\r\n" + slow);
    }
    std::mutex mu;
    std::condition_variable cv;
    std::size_t taken_in = 0;
    bool done = false;  // under mu; the owner's last request sets it
    std::thread trickler([&] {
      for (int round = 1;; ++round) {
        for (Stranger& s : strangers) {
          if (!s.open) continue;
          bool answered = s.got.find("}\n") != std::string::npos;
          s.open = s.conn->ReceiveNow(s.got);
          if (!answered && (!s.open || s.got.find("}\n") != std::string::npos)) {
            std::lock_guard l(mu);
            if (++taken_in == kStrangers) cv.notify_all();
          }
          if (s.open) s.conn->Send(round % 10 == 0 ? "\r\n\r\n" + slow : "a");
        }
        // The attack's rhythm: a byte from each stranger every half second,
        // well within the header's 10 s. The owner's end ends the wait at once.
        std::unique_lock l(mu);
        if (cv.wait_for(l, std::chrono::milliseconds(500), [&] { return done; })) return;
      }
    });
    {
      std::unique_lock l(mu);
      EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return taken_in == kStrangers; }))
          << taken_in << " strangers taken in";
    }
    httplib::Client kept = Client();
    kept.set_keep_alive(true);
    kept.set_read_timeout(std::chrono::seconds(10));
    Clock::duration slowest{};
    int answered = 0;
    for (int i = 0; i < 40 && answered == i; ++i) {
      Clock::time_point start = Clock::now();
      httplib::Client fresh = Client();
      fresh.set_read_timeout(std::chrono::seconds(10));
      auto res = (i % 2 == 0 ? fresh : kept).Get("/api/health", headers_);
      slowest = std::max(slowest, Clock::now() - start);
      answered += res && res->status == 200 ? 1 : 0;
    }
    {
      std::lock_guard l(mu);
      done = true;
    }
    cv.notify_all();
    trickler.join();
    return {answered, slowest};
  }
  std::string Token() {
    RunResult token = qob({"serve", "token"});
    return token.out.substr(0, token.out.size() - 1);
  }
  base::json::Value Get(const std::string& path) {
    auto res = Client().Get(path, headers_);
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200) << path << " " << res->body;
    return base::json::Value::parse(res->body);
  }
  // Follows job id's log until the job has ended; its last state, and
  // the whole log in *log.
  base::json::Value FollowJob(const std::string& id, std::string* log) {
    int64_t offset = 0;
    base::json::Value job;
    for (;;) {
      job = Get("/api/jobs/" + id);
      base::json::Value chunk = Get("/api/jobs/" + id + "/log?offset=" + std::to_string(offset));
      *log += chunk["text"].get<std::string>();
      offset = chunk["offset"];
      if (job["state"] == "succeeded" || job["state"] == "failed") break;
    }
    base::json::Value last = Get("/api/jobs/" + id + "/log?offset=" + std::to_string(offset));
    *log += last["text"].get<std::string>();
    return job;
  }
  httplib::Result Post(const std::string& path, const base::json::Value& body,
                       httplib::Headers extra = {}) {
    httplib::Headers h = headers_;
    h.insert(extra.begin(), extra.end());
    return Client().Post(path, h, body.dump(), "application/json");
  }

  std::optional<base::exec::Process> process_;
  std::thread waiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
  bool exited_ = false;
  base::Error exit_error_;
  int port_ = 0;
  httplib::Headers headers_;
};

// The API's tag details verify the signatures over the tag's digest: a
// copy of another digest's signature is invalid, never signed.
TEST_F(ServeTest, TagDetailsSayWhetherTheSignatureVerifies) {
  ASSERT_EQ(Push("hello", "2.0.0", {"--no-sign"}).code, 0);
  CopySignatures(Ref("hello:1.0.0"), Ref("hello:2.0.0"));
  ASSERT_EQ(Push("hello", "3.0.0", {"--no-sign"}).code, 0);
  Login();
  const std::string repo = "repo=" + registry->host() + "/hello&tag=";
  const base::json::Value valid = Get("/api/tag?" + repo + "1.0.0");
  EXPECT_EQ(valid["signed"], true);
  EXPECT_EQ(valid["signature"], "valid");
  const base::json::Value copied = Get("/api/tag?" + repo + "2.0.0");
  EXPECT_FALSE(copied.contains("signed"));
  EXPECT_EQ(copied["signature"], "invalid");
  const base::json::Value none = Get("/api/tag?" + repo + "3.0.0");
  EXPECT_FALSE(none.contains("signed"));
  EXPECT_FALSE(none.contains("signature"));
}

// A hostile registry's text reaches the web API as it reaches a terminal:
// each field of a tag's details, and a registry's error, is one line,
// cleaned of controls and direction overrides, and cut (a megabyte
// description included).
TEST_F(ServeTest, AHostileRegistrysTextIsServedCleaned) {
  std::unique_ptr<support::FakeRegistry> fake = support::FakeRegistry::Start();
  ASSERT_TRUE(fake);
  const std::string config = fake->PutBlob("acme/notes", "{}");
  const base::json::Value annotations = {
      {"dev.zorvik.version", "1.0" + kHostile},
      {"org.opencontainers.image.description", "desc" + kHostile + std::string(1 << 20, 'x')},
      {"org.opencontainers.image.licenses", "MIT" + kHostile + kForgedRow},
      {"org.opencontainers.image.created", "2026" + kHostile}};
  fake->PutManifest(
      "acme/notes", "1.0", "application/vnd.oci.image.manifest.v1+json",
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("config":{"mediaType":"application/vnd.oci.empty.v1+json","digest":")" +
          config + R"(","size":2},"layers":[],"annotations":)" + annotations.dump() + "}");
  // The page reads only the registries of the configuration.
  ASSERT_EQ(qob({"registry", "add", "hostile", fake->host()}).code, 0);
  Login();
  auto one_line = [](const std::string& field, const std::string& text) {
    EXPECT_THAT(Unsafe(text), ::testing::IsEmpty()) << field;
    EXPECT_EQ(text.find('\n'), std::string::npos) << field;
    EXPECT_LT(text.size(), 16384u) << field;
  };
  const std::string repo = "/api/tag?repo=" + fake->host() + "/acme/notes&tag=";
  const base::json::Value tag = Get(repo + "1.0");
  for (const char* field : {"version", "description", "license", "created"}) {
    ASSERT_TRUE(tag.contains(field)) << field << " in " << tag.dump();
    one_line(field, tag[field].get<std::string>());
  }

  fake->Inject({.fault = support::FakeRegistry::Fault::kStatus,
                .path = "/manifests/",
                .count = 1000,
                .status = 400,
                .message = kHostile + std::string(60 << 10, 'x')});
  auto refused = Client().Get(repo + "2.0", headers_);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->status, 200);
  const base::json::Value error = base::json::Value::parse(refused->body);
  ASSERT_TRUE(error.contains("error")) << refused->body;
  one_line("error", error["error"].get<std::string>());
}

// The web page's install passes the same gate: a package that names
// itself outside acme/* from a mirror path of acme/editor, signed by
// another key than the rule's, is refused.
TEST_F(ServeTest, AnInstallThroughTheAPIIsHeldToTheRuleOfItsRepository) {
  auto gen = core::trust::testing::RunMinisign(qob.WorkDir(),
                                               {"-G", "-W", "-p", "k1.pub", "-s", "k1.key"});
  ASSERT_TRUE(gen.ok) << gen.error << gen.out;
  ASSERT_EQ(qob({"trust", "policy", "require", "on"}).code, 0);
  ASSERT_EQ(qob({"trust", "policy", "allow", "--namespace", "acme/*", "k1.pub"}).code, 0);
  // Signed with this host's own auto-sign key, not the rule's.
  RunResult push =
      qob({"push", Ref("mirror/acme/editor:9.0"), Bundle("evil", "zzz/editor", "9.0")});
  ASSERT_EQ(push.code, 0) << push.err;
  Login();
  auto plan =
      Post("/api/plan", {{"kind", "install"}, {"reference", "local::mirror/acme/editor:9.0"}});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->status, 200) << plan->body;
  base::json::Value p = base::json::Value::parse(plan->body);
  auto submitted = Post("/api/jobs", {{"request", p["request"]}, {"fingerprint", p["fingerprint"]}},
                        {{"Idempotency-Key", "e2e-escape-1"}});
  ASSERT_TRUE(submitted);
  ASSERT_EQ(submitted->status, 202) << submitted->body;
  std::string log;
  base::json::Value job = FollowJob(base::json::Value::parse(submitted->body)["job"]["id"], &log);
  EXPECT_EQ(job["state"], "failed") << job.dump() << "\n" << log;
  EXPECT_NE(log.find("as acme/editor (the repository it comes from, mirror/acme/editor)"),
            std::string::npos)
      << log;
  EXPECT_EQ(qob({"list", "--json"}).out, "[]\n");
}

TEST_F(ServeTest, InstallThroughTheAPIAndStop) {
  Login();
  EXPECT_EQ(Get("/api/packages").dump(), "[]");
  base::json::Value registries = Get("/api/registries");
  EXPECT_EQ(registries.dump(),
            base::json::Value::array({{{"name", "local"}, {"registry", registry->host()}}}).dump());
  base::json::Value repo = Get("/api/repository?repo=" + registry->host() + "/hello");
  EXPECT_EQ(repo["versions"].dump(), R"(["1.0.0"])");
  EXPECT_EQ(repo["floating"].dump(), "[]");
  base::json::Value status = Get("/api/status");
  EXPECT_EQ(status["serve"]["scope"], "user");
  EXPECT_TRUE(status["doctor"]["checks"].is_array());

  // Plan, submit, follow the log to the end.
  auto plan = Post("/api/plan", {{"kind", "install"}, {"reference", "local::hello:1.0.0"}});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->status, 200) << plan->body;
  base::json::Value p = base::json::Value::parse(plan->body);
  EXPECT_EQ(p["request"]["reference"], registry->host() + "/hello:1.0.0");
  auto submitted = Post("/api/jobs", {{"request", p["request"]}, {"fingerprint", p["fingerprint"]}},
                        {{"Idempotency-Key", "e2e-install-1"}});
  ASSERT_TRUE(submitted);
  ASSERT_EQ(submitted->status, 202) << submitted->body;
  std::string id = base::json::Value::parse(submitted->body)["job"]["id"];
  std::string log;
  base::json::Value job = FollowJob(id, &log);
  EXPECT_EQ(job["state"], "succeeded") << job.dump() << "\n" << log;
  EXPECT_NE(log.find("== succeeded"), std::string::npos) << log;
  RunResult list = qob({"list", "--json"});
  base::json::Value installed = base::json::Value::parse(list.out);
  ASSERT_EQ(installed.size(), 1u) << list.out;
  EXPECT_EQ(installed[0]["name"], "hello");
  EXPECT_EQ(installed[0]["version"], "1.0.0");

  // A reference outside the configured sources is refused.
  auto outside = Post("/api/plan", {{"kind", "install"}, {"reference", "127.0.0.1:1/x:1"}});
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 400);

  // A second qob serve on the same state directory is refused and names
  // the first; the first goes on.
  RunResult second = qob({"serve", "--allow-root", "--listen", "127.0.0.1:0"});
  EXPECT_EQ(second.code, 2);
  EXPECT_TRUE(RE2::PartialMatch(
      second.err, "error: the state directory .*/serve is in use by another qob serve \\(pid " +
                      std::to_string(process_->pid()) + " since "))
      << second.err;
  EXPECT_EQ(Get("/api/packages").size(), 1u);

  // SIGTERM with an idle keep-alive connection ends the server in time.
  httplib::Client idle("127.0.0.1", port_);
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.Get("/api/health"));
  auto started = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_NE(err_.find("qob serve: stopping; waiting for a running job to finish\n"),
            std::string::npos)
      << err_;
}

// What clients that never logged in can make the server hold, measured on
// the real qob serve: memory for a huge chunked body and for a Range of
// thousands of ranges; the time a trickled header or body holds its
// connection; and, with 1000 such connections, how long the owner's
// requests wait.
TEST_F(ServeTest, LimitsHoldForClientsThatNeverLoggedIn) {
  using Clock = std::chrono::steady_clock;
  using serve::testing::RawConnection;
  constexpr double kMaxGrowthMiB = 32;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";

  double chunked = GrowthMiB([&] {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.Send("POST /api/login HTTP/1.1\r\n" + host +
                          "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
    // 64 MiB, until the server answers.
    for (int i = 0; i < 1024 && !conn.ServerSpoke() && conn.Send(chunk); ++i) {
    }
    EXPECT_THAT(conn.Receive(), ::testing::StartsWith("HTTP/1.1 400 "));
  });
  EXPECT_LT(chunked, kMaxGrowthMiB) << "a 64 MiB chunked body";

  std::string ranges = "bytes=0-0";
  for (int i = 1; i < 2600; ++i) ranges += ",0-";
  std::size_t answer = 0;
  double ranged = GrowthMiB([&] {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.Send("GET /static/app.js HTTP/1.1\r\n" + host + "Range: " + ranges +
                          "\r\nConnection: close\r\n\r\n"));
    answer = conn.Receive().size();
  });
  EXPECT_LT(ranged, kMaxGrowthMiB) << "2600 ranges";
  EXPECT_LT(answer, std::size_t{1} << 20);

  // A header and a body trickled at once, a byte every 100 ms: each is cut
  // at its 10 s limit.
  struct Trickled {
    std::string name, request, rest;
    Clock::duration took{};
  } trickled[] = {
      {"header", "GET /api/health HTTP/1.1\r\n" + host, "X-Slow: " + std::string(400, 'a')},
      {"body",
       "POST /api/login HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 400\r\n\r\n",
       std::string(400, ' ')},
  };
  std::vector<std::thread> threads;
  for (Trickled& t : trickled) {
    threads.emplace_back([&t, this] {
      // Timed from before the connection: the server's clock starts when
      // it takes the connection in, which may come before this thread
      // runs again after connecting.
      Clock::time_point start = Clock::now();
      RawConnection conn(port_);
      if (conn.Send(t.request)) {
        t.took = conn.TrickleUntilClosed(t.rest, std::chrono::milliseconds(100), start);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Trickled& t : trickled) {
    EXPECT_GE(t.took, std::chrono::seconds(10)) << t.name;
    EXPECT_LT(t.took, std::chrono::seconds(11)) << t.name;
  }

  Login();
  auto [answered, slowest] = OwnerAmongStrangers();
  EXPECT_EQ(answered, 40);
  EXPECT_LT(slowest, std::chrono::seconds(2));
  std::printf(
      "growth: chunked %.1f MiB, ranges %.1f MiB; cut: header %.2f s, body %.2f s; "
      "owner's slowest answer with 1000 strangers: %.3f s\n",
      chunked, ranged, std::chrono::duration<double>(trickled[0].took).count(),
      std::chrono::duration<double>(trickled[1].took).count(),
      std::chrono::duration<double>(slowest).count());
}

// With the usual desktop soft limit of 1024 open files (the hard limit
// higher, or the same), 1000 strangers that hold their connections still
// leave the owner answered within 2 s: the server raises its soft limit as
// far as it needs and the hard one allows, and serves no more connections
// than it has descriptors for, so it can always accept one and make room.
// Where this process may not raise its hard limit, a case that needs that
// is skipped, and says so.
TEST_F(ServeTest, OwnerIsAnsweredAtTheOpenFileLimit) {
  std::string skipped;
  int ran = 0;
  for (const std::string files : {"1024:4096", "1024:1024"}) {
    std::string refusal;
    if (base::exec::CombinedOutput(base::Background(),
                                   {.path = "/usr/bin/prlimit",
                                    .args = {"--nofile=" + files, "--", "/bin/true"},
                                    .env = {}},
                                   &refusal)) {
      std::string line =
          "open files " + files + ": skipped: " + std::string(base::TrimSpace(refusal));
      std::printf("%s\n", line.c_str());
      skipped += line + "\n";
      continue;
    }
    ++ran;
    Stop();
    Start(files);
    Login();
    auto [answered, slowest] = OwnerAmongStrangers();
    EXPECT_EQ(answered, 40) << files;
    EXPECT_LT(slowest, std::chrono::seconds(2)) << files;
    std::printf("open files %s: owner's slowest answer with 1000 strangers: %.3f s\n",
                files.c_str(), std::chrono::duration<double>(slowest).count());
  }
  if (ran == 0) GTEST_SKIP() << skipped;
}

// Strangers that open and close connections as fast as they can (two
// threads of them) leave each new connection of the owner answered within
// 2 s: the accepting thread hands a connection to a waiting thread rather
// than starting one, so it keeps up, and the listen queue never overflows
// (an owner's SYN dropped there is sent again only a second or more later).
TEST_F(ServeTest, OwnerIsAnsweredUnderAConnectChurn) {
  using Clock = std::chrono::steady_clock;
  constexpr int kChurners = 2;
  constexpr int kAsked = 40;
  Login();
  std::mutex mu;
  std::condition_variable cv;
  int64_t opened = 0;  // under mu
  bool done = false;   // under mu
  std::vector<std::thread> churners;
  for (int t = 0; t < kChurners; ++t) {
    churners.emplace_back([&] {
      sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port_))};
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      while (true) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Ended with a reset, so that no port of this side waits in TIME_WAIT.
        linger l{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        std::lock_guard lock(mu);
        if (done) return;
        if (ok && ++opened == 1000) cv.notify_all();
      }
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return opened >= 1000; }));
  }
  Clock::time_point start = Clock::now();
  int64_t opened_before = 0;
  {
    std::lock_guard lock(mu);
    opened_before = opened;
  }
  Clock::duration slowest{};
  int answered = 0;
  for (int i = 0; i < kAsked; ++i) {
    Clock::time_point asked = Clock::now();
    httplib::Client fresh = Client();
    fresh.set_read_timeout(std::chrono::seconds(10));
    auto res = fresh.Get("/api/health", headers_);
    slowest = std::max(slowest, Clock::now() - asked);
    answered += res && res->status == 200 ? 1 : 0;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  int64_t churned = 0;
  {
    std::lock_guard lock(mu);
    done = true;
    churned = opened - opened_before;
  }
  for (std::thread& t : churners) t.join();
  EXPECT_EQ(answered, kAsked);
  EXPECT_LT(slowest, std::chrono::seconds(2));
  std::printf("churn of %.0f connections/s: owner's slowest answer on a new connection: %.3f s\n",
              static_cast<double>(churned) / seconds,
              std::chrono::duration<double>(slowest).count());
}

// The page's text files go gzipped to a browser that accepts gzip (a
// stranger's slow read of one holds no copy: see bench/serve_flood_bench),
// and as they are to a client that does not.
TEST_F(ServeTest, StaticTextGoesGzippedWhereAccepted) {
  struct Case {
    std::string path, accept;
    bool gzip;
  } cases[] = {
      {"/webui-static/bootstrap.min.css", "gzip, deflate, br", true},
      {"/webui-static/bootstrap.bundle.min.js", "gzip", true},
      {"/static/app.js", "gzip", true},
      {"/static/app.css", "br;q=1, gzip;q=0.8", true},
      {"/webui-static/bootstrap.min.css", "identity", false},
      {"/webui-static/bootstrap.min.css", "gzip;q=0", false},
  };
  for (const Case& c : cases) {
    httplib::Client client = Client();
    auto plain = client.Get(c.path, {{"Accept-Encoding", "identity"}});
    auto res = client.Get(c.path, {{"Accept-Encoding", c.accept}});
    ASSERT_TRUE(plain && res) << c.path;
    ASSERT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding") << c.path;
    // The client inflates what it got: the same bytes either way.
    EXPECT_EQ(res->body, plain->body) << c.path;
    std::size_t sent = std::stoul(res->get_header_value("Content-Length"));
    if (c.gzip) {
      EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip") << c.path << " " << c.accept;
      EXPECT_LT(sent, plain->body.size() / 3) << c.path;
      std::printf("%s: %zu bytes, gzipped %zu\n", c.path.c_str(), plain->body.size(), sent);
    } else {
      EXPECT_FALSE(res->has_header("Content-Encoding")) << c.path << " " << c.accept;
      EXPECT_EQ(sent, plain->body.size()) << c.path;
    }
  }
}

// How many answers a reply holds.
int Answers(std::string_view reply) {
  int n = 0;
  for (std::size_t at = reply.find("HTTP/1.1 "); at != std::string_view::npos;
       at = reply.find("HTTP/1.1 ", at + 1)) {
    ++n;
  }
  return n;
}

// Each way a request can be refused, or answered without its body read
// whole, with a request hidden where its body would be: one answer, and
// the connection ends, so that behind a proxy that shares one connection
// between users the hidden request is never answered as another's.
TEST_F(ServeTest, ARefusedRequestEndsItsConnection) {
  using serve::testing::RawConnection;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string hidden = "GET /api/health?smuggled=1 HTTP/1.1\r\n" + host + "\r\n";
  const std::string login =
      "POST /api/login HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
  const std::string chunked = login + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string health = "GET /api/health HTTP/1.1\r\n" + host;
  const std::string sized = "Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n";
  std::string fields;
  for (int i = 0; i < 101; ++i) fields += "X-Field-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    std::string name, request, status;
  } cases[] = {
      {"a malformed Range on a POST", login + "Range: bytes=oops\r\n" + sized + hidden, "400"},
      {"a chunk size that is no number", chunked + "zz\r\n" + hidden, "400"},
      {"a chunk size of 20 hex digits", chunked + "ffffffffffffffffffff\r\n" + hidden, "400"},
      {"chunk data without its CRLF", chunked + "2\r\n{}" + hidden, "400"},
      {"a trailer field", chunked + "2\r\n{}\r\n0\r\nX-Trailer: 1\r\n\r\n" + hidden, "400"},
      {"differing Content-Length values",
       login + "Content-Length: 2\r\nContent-Length: " + std::to_string(2 + hidden.size()) +
           "\r\n\r\n{}" + hidden,
       "400"},
      {"a Content-Length that is no number", login + "Content-Length: +2\r\n\r\n{}" + hidden,
       "400"},
      {"Content-Length and Transfer-Encoding",
       login + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" +
           hidden,
       "400"},
      {"a coding other than chunked",
       login + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + hidden, "400"},
      {"two Transfer-Encoding fields",
       login + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden,
       "400"},
      {"a folded field", health + "X-Folded: a\r\n b\r\n\r\n" + hidden, "400"},
      {"a NUL in a field", health + std::string("X-Nul: a\0b\r\n\r\n", 14) + hidden, "400"},
      {"a CR inside a field", health + "X-CR: a\rb\r\n\r\n" + hidden, "400"},
      {"white space before a colon", login + "Content-Length : 2\r\n\r\n{}" + hidden, "400"},
      {"a field without a name", health + ": x\r\n\r\n" + hidden, "400"},
      {"more than 100 fields", health + fields + "\r\n" + hidden, "431"},
      {"a stranger's header over 8 KiB",
       health + "X-Big: " + std::string(9000, 'a') + "\r\n\r\n" + hidden, "431"},
      {"a stranger's body over 4 KiB, announced", login + "Content-Length: 5000\r\n\r\n" + hidden,
       "400"},
      {"a body over the limit, announced", login + "Content-Length: 100000\r\n\r\n" + hidden,
       "400"},
      {"a body on a GET", health + sized + hidden, "200"},
      {"a refused request, whole", login + "Content-Length: 2\r\n\r\n{}" + hidden, "401"},
      {"a Host that lists two",
       "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           ", evil.example\r\n\r\n" + hidden,
       "421"},
  };
  for (const Case& c : cases) {
    RawConnection conn(port_);
    conn.Send(c.request);  // the server may close before taking all of it
    std::string got = conn.Receive();
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 " + c.status + " ")) << c.name;
    EXPECT_EQ(Answers(got), 1) << c.name << ": " << got;
    EXPECT_THAT(got, ::testing::HasSubstr("\r\nConnection: close\r\n")) << c.name;
  }

  // A request read whole and answered keeps its connection, whose answers
  // say for how long and for how many requests more; a Range, even a
  // malformed one, is ignored and no answer offers ranges.
  RawConnection kept(port_);
  ASSERT_TRUE(kept.Send(health + "Range: bytes=oops\r\n\r\n" + health + "Range: bytes=0-1\r\n\r\n" +
                        health + "Connection: close\r\n\r\n"));
  std::string both = kept.Receive();
  EXPECT_EQ(Answers(both), 3) << both;
  EXPECT_THAT(both, ::testing::HasSubstr("\r\nKeep-Alive: timeout=10, max=99\r\n"));
  EXPECT_THAT(both, ::testing::HasSubstr("\r\nKeep-Alive: timeout=10, max=98\r\n"));
  EXPECT_THAT(both, ::testing::Not(::testing::HasSubstr("Accept-Ranges: bytes")));
  EXPECT_THAT(both, ::testing::HasSubstr("\r\nAccept-Ranges: none\r\n"));
}

}  // namespace
}  // namespace qob::tests::e2e
