// registry zorvik user (and its alias registry user) run as a user runs
// them, against the scripted tolvarn administration server: every verb on
// its main path with what the server stores, the JSON listing, usage
// errors and exit codes, and new passwords that never travel on the
// command line nor show in an error.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/exec.hpp"
#include "core/base/json.hpp"
#include "internal/oci/base64.hpp"
#include "tests/e2e/qob_runner.hpp"
#include "tests/support/fake_tolvarn.hpp"

namespace qob::tests::e2e {
namespace {

using support::FakeTolvarn;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class RegistryAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = FakeTolvarn::Start();
    ASSERT_TRUE(fake_);
    fake_->PutUser("zed", "z", R"([{"repo":"org/*","actions":["pull"]}])");
    fake_->PutUser("amy", "a", "[]");
    LogIn("admin", "admin-pw");
    // The server is the current context, also under the name "tv".
    qob.tmp.Put("data/sources.json", "[{\"name\": \"tv\", \"registry\": \"" + fake_->host() +
                                         "\", \"default\": true}]\n");
  }

  // Stores a credential for the server in qob's own credentials file.
  void LogIn(const std::string& user, const std::string& password) {
    qob.tmp.Put(
        "data/credentials.json",
        base::json::Value(
            {{"auths", {{fake_->host(), {{"auth", oci::base64::Encode(user + ":" + password)}}}}}})
            .dump());
  }

  // The user administration command with args after "registry zorvik user".
  RunResult User(std::vector<std::string> args, const RunOptions& opts = {}) {
    args.insert(args.begin(), {"registry", "zorvik", "user"});
    return qob(args, opts);
  }

  Qob qob;
  std::unique_ptr<FakeTolvarn> fake_;
};

TEST_F(RegistryAdminTest, ListAsTableAndJSON) {
  fake_->PutUser("bo", "b", R"([{"repo":"team/app","actions":["pull","push"]},
                                {"repo":"*","actions":["list"]}])");
  const std::string table =
      "USER  PERMISSIONS\n"
      "amy   \n"
      "bo    team/app:pull,push;*:list\n"
      "zed   org/*:pull\n";
  RunResult full = User({"list"});
  ASSERT_EQ(full.code, 0) << full.err;
  EXPECT_EQ(full.out, table);
  // The alias, a context name and a literal host say the same.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"registry", "user", "list"},
           {"registry", "user", "list", "tv"},
           {"registry", "user", "list", "http://" + fake_->host() + "/"}}) {
    RunResult r = qob(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, table) << testing::PrintToString(args);
  }

  RunResult listed = User({"list", "--json"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(base::json::Value::parse(listed.out), base::json::Value::parse(R"([
      {"name": "amy", "permissions": []},
      {"name": "bo", "permissions": [{"repo": "team/app", "actions": ["pull", "push"]},
                                     {"repo": "*", "actions": ["list"]}]},
      {"name": "zed", "permissions": [{"repo": "org/*", "actions": ["pull"]}]}])"));
  EXPECT_THAT(listed.out, StartsWith("[\n  {\n    \"name\": \"amy\",\n"));

  // An answer without a users list, and an empty one.
  fake_->Answer(200, R"({"total": 0})");
  EXPECT_EQ(User({"list", "--json"}).out, "null\n");
  fake_->Answer(200, R"({"users": []})");
  EXPECT_EQ(User({"list", "--json"}).out, "[]\n");
  fake_->Answer(200, R"({"users": []})");
  EXPECT_EQ(User({"list"}).out, "USER  PERMISSIONS\n");
}

TEST_F(RegistryAdminTest, AddRemovePasswordGrantRevoke) {
  // Two grants for one pattern are sent as given.
  RunResult add = User({"add", "--password-stdin", "--grant", "team/*:pull", "--grant",
                        "team/*:push,pull", "tv", "bo"},
                       {.input = "bo-pw\r\n"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.out, "created registry user bo\n");
  EXPECT_EQ(fake_->Password("bo"), "bo-pw");
  EXPECT_EQ(
      fake_->Permissions("bo"),
      R"([{"repo":"team/*","actions":["pull"]},{"repo":"team/*","actions":["pull","push"]}])");

  RunResult password = User({"password", "--password-stdin", "bo"}, {.input = "new-pw\n"});
  ASSERT_EQ(password.code, 0) << password.err;
  EXPECT_EQ(password.out, "updated password for bo\n");
  EXPECT_EQ(fake_->Password("bo"), "new-pw");

  // grant without --actions grants pull; actions join the pattern's own.
  RunResult pull = User({"grant", "--repo", "org/app", "amy"});
  ASSERT_EQ(pull.code, 0) << pull.err;
  EXPECT_EQ(pull.out, "granted pull on org/app to amy\n");
  RunResult more = User({"grant", "--repo", "org/app", "--actions", "push,pull,push", "amy"});
  ASSERT_EQ(more.code, 0) << more.err;
  EXPECT_EQ(more.out, "granted push,pull,push on org/app to amy\n");
  EXPECT_EQ(fake_->Permissions("amy"), R"([{"repo":"org/app","actions":["pull","push"]}])");

  RunResult revoke = User({"revoke", "--repo", "org/*", "zed"});
  ASSERT_EQ(revoke.code, 0) << revoke.err;
  EXPECT_EQ(revoke.out, "revoked org/* from zed\n");
  EXPECT_EQ(fake_->Permissions("zed"), "[]");
  const std::size_t requests = fake_->Requests().size();
  RunResult none = User({"revoke", "--repo", "org/*", "zed"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "error: user zed has no permission for org/*\n");
  EXPECT_EQ(fake_->Requests().size(), requests + 1);  // the read, no write

  // remove takes its words literally: a name may begin with "-".
  fake_->PutUser("-dash", "d", "[]");
  RunResult dash = User({"remove", "-dash"});
  ASSERT_EQ(dash.code, 0) << dash.err;
  EXPECT_EQ(dash.out, "removed registry user -dash\n");
  RunResult remove = User({"remove", "tv", "bo"});
  ASSERT_EQ(remove.code, 0) << remove.err;
  EXPECT_EQ(fake_->Password("bo"), std::nullopt);
  EXPECT_EQ(fake_->Password("-dash"), std::nullopt);
}

TEST_F(RegistryAdminTest, UsageErrors) {
  const std::string verbs =
      "error: usage: qob registry zorvik user <list|add|remove|password|grant|revoke> ...\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string input = "pw\n";
  };
  const Case cases[] = {
      {{"registry", "zorvik"}, verbs},
      {{"registry", "zorvik", "user"}, verbs},
      {{"registry", "user"}, verbs},
      {{"registry", "zorvik", "users"}, "error: unknown registry zorvik command \"users\"\n"},
      {{"registry", "user", "frob"}, "error: unknown registry user command \"frob\"\n"},
      {{"registry", "user", "list", "a", "b"},
       "error: usage: qob registry zorvik user list [<registry>]\n"},
      {{"registry", "user", "add", "--password-stdin"},
       "error: usage: qob registry zorvik user add --password-stdin [--grant REPO:ACTIONS] "
       "[<registry>] <name>\n"},
      {{"registry", "user", "remove", "a", "b", "c"},
       "error: usage: qob registry zorvik user remove [<registry>] <name>\n"},
      {{"registry", "user", "remove"},
       "error: usage: qob registry zorvik user remove [<registry>] <name>\n"},
      {{"registry", "user", "password", "a", "b", "c"},
       "error: usage: qob registry zorvik user password --password-stdin [<registry>] <name>\n"},
      {{"registry", "user", "grant", "amy"},
       "error: usage: qob registry zorvik user grant --repo REPO --actions ACTIONS [<registry>] "
       "<name>\n"},
      {{"registry", "user", "revoke", "--repo", "", "amy"},
       "error: usage: qob registry zorvik user revoke --repo REPO [<registry>] <name>\n"},
      {{"registry", "user", "add", "--password-stdin", "--grant", "team", "bo"},
       "error: permission \"team\" must use REPOSITORY:ACTIONS\n"},
      {{"registry", "user", "add", "--password-stdin", "--grant", "team:fly", "bo"},
       "error: invalid action \"fly\"\n"},
      {{"registry", "user", "add", "bo"},
       "error: use --password-stdin, set ZORVIK_PASSWORD, or run interactively from a terminal\n"},
      {{"registry", "user", "add", "--password-stdin", "bo"},
       "error: password must not be empty\n",
       "\r\n\n"},
  };
  for (const Case& c : cases) {
    RunResult r = qob(c.args, {.input = c.input});
    EXPECT_EQ(r.code, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
  }
  // Option errors come from the option parser, under the verb's name.
  RunResult flag = User({"grant", "--bogus", "amy"});
  EXPECT_EQ(flag.code, 2);
  EXPECT_THAT(flag.err, StartsWith("flag provided but not defined: -bogus\nusage: qob registry "
                                   "zorvik user grant "));
  // No registry named and no current context.
  qob.tmp.Put("data/sources.json", "[]\n");
  RunResult no_registry = User({"list"});
  EXPECT_EQ(no_registry.code, 2);
  EXPECT_EQ(no_registry.err,
            "error: no registry given and no default context configured (see \"qob registry "
            "use\")\n");
  EXPECT_TRUE(fake_->Requests().empty());
}

// A new password comes from ZORVIK_PASSWORD, standard input or the
// terminal: there is no option for it, and what the server echoes of it
// never reaches the error line.
TEST_F(RegistryAdminTest, NewPasswordsStayOffTheCommandLineAndOutOfErrors) {
  RunResult option = User({"add", "--password=hunter2", "bo"});
  EXPECT_EQ(option.code, 2);
  EXPECT_THAT(option.err, StartsWith("flag provided but not defined: -password\n"));
  EXPECT_THAT(option.err, Not(HasSubstr("hunter2")));
  EXPECT_EQ(fake_->Password("bo"), std::nullopt);

  fake_->Answer(400, "password hunter2 is too weak");
  RunResult weak = User({"add", "--password-stdin", "bo"}, {.input = "hunter2\n"});
  EXPECT_EQ(weak.code, 1);
  EXPECT_EQ(weak.err, "error: tolvarn 400 Bad Request: password [redacted] is too weak\n");
  fake_->Answer(400, R"({"password": "hunter2"})");
  RunResult echoed = User({"password", "--password-stdin", "amy"}, {.input = "hunter2\n"});
  EXPECT_EQ(echoed.code, 1);
  EXPECT_EQ(echoed.err, "error: tolvarn 400 Bad Request: {\"password\": \"[redacted]\"}\n");

  // ZORVIK_PASSWORD wins over standard input. The environment pair also
  // authenticates the administrator, so both share it.
  RunResult env = User({"add", "--password-stdin", "bo"},
                       {.input = "from-stdin\n",
                        .env = {{"ZORVIK_USERNAME", "admin"}, {"ZORVIK_PASSWORD", "admin-pw"}}});
  ASSERT_EQ(env.code, 0) << env.err;
  EXPECT_EQ(fake_->Password("bo"), "admin-pw");
}

// A tmux server of its own on a private socket, running one program in a
// detached session; killed when it goes away.
class Tmux {
 public:
  Tmux(const Qob& qob, std::vector<std::string> program) : qob_(qob) {
    std::vector<std::string> args = {"new-session", "-d", "-s", "t", "-x", "100", "-y", "30"};
    args.insert(args.end(), program.begin(), program.end());
    // The pane stays once the program ends, so that its last screen can be read.
    args.insert(args.end(), {";", "set-option", "-t", "t", "remain-on-exit", "on"});
    Run(args);
  }
  ~Tmux() { Run({"kill-server"}); }

  // What tmux answers to args (after the socket options).
  std::string Run(const std::vector<std::string>& args) const {
    base::exec::Command cmd{.path = "/usr/bin/tmux",
                            .args = {"-S", qob_.tmp.Path("tmux.sock"), "-f", "/dev/null"},
                            .dir = qob_.WorkDir(),
                            .release_pipes_at_exit = true};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    for (const auto& [name, value] : qob_.env()) cmd.env.push_back(name + "=" + value);
    base::Result<std::string> out = base::exec::CaptureOutput(base::Background(), cmd);
    EXPECT_TRUE(out) << out.error().message();
    return out.value_or("");
  }

  // Waits (at most a minute) until the pane shows text or its program ended;
  // the screen and what scrolled off it.
  std::string WaitFor(const std::string& text) const {
    std::string screen;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      // Dead first: the capture after it then holds the program's last output.
      const bool dead = Dead();
      screen = Run({"capture-pane", "-p", "-S", "-", "-t", "t"});  // with the scrolled-off lines
      if (screen.find(text) != std::string::npos || dead) break;
    }
    return screen;
  }

 private:
  // tmux does not always learn the program's exit status: only that it
  // ended.
  bool Dead() const { return Run({"display-message", "-p", "-t", "t", "#{pane_dead}"}) == "1\n"; }

  const Qob& qob_;
};

// Without ZORVIK_PASSWORD or --password-stdin, a terminal is asked, and
// what is typed does not show.
TEST_F(RegistryAdminTest, NewPasswordFromTheTerminal) {
  Tmux tmux(qob, {QOB_BINARY, "registry", "zorvik", "user", "add", "tv", "bo"});
  EXPECT_THAT(tmux.WaitFor("Password:"), StartsWith("Password:\n"));
  tmux.Run({"send-keys", "-t", "t", "tty-pw", "Enter"});
  std::string screen = tmux.WaitFor("created registry user bo\n");
  EXPECT_THAT(screen, StartsWith("Password:\ncreated registry user bo\n"));
  EXPECT_THAT(screen, Not(HasSubstr("tty-pw")));
  EXPECT_EQ(fake_->Password("bo"), "tty-pw");
}

TEST_F(RegistryAdminTest, ServerAndCredentialFailures) {
  // A known user that is no administrator, and a wrong password: exit 5.
  for (const auto& [user, password, status] :
       {std::tuple{"amy", "a", "403 Forbidden: forbidden"},
        std::tuple{"admin", "wrong", "401 Unauthorized: unauthorized"}}) {
    LogIn(user, password);
    RunResult r = User({"list"});
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_EQ(r.err, std::string("error: tolvarn ") + status + "\n");
  }
  LogIn("admin", "admin-pw");
  RunResult missing = User({"grant", "--repo", "a", "nobody"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "error: tolvarn 404 Not Found: no such user\n");
  RunResult bad_name = User({"remove", "bad name"});
  EXPECT_EQ(bad_name.code, 1);
  EXPECT_EQ(bad_name.err, "error: invalid registry username \"bad name\"\n");

  qob.tmp.Put("data/credentials.json", "{}");
  const std::size_t requests = fake_->Requests().size();
  RunResult anonymous = User({"list"});
  EXPECT_EQ(anonymous.code, 1);
  EXPECT_EQ(anonymous.err,
            "error: no credentials for " + fake_->host() + "; run qob login first\n");
  EXPECT_EQ(fake_->Requests().size(), requests);
}

}  // namespace
}  // namespace qob::tests::e2e
