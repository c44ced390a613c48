/*
 * Serves user administration over HTTP from accounts held in memory, and lets a test script or
 * delay the answers. The server passes each request to State::Handle, which records it, waits
 * while requests are held, uses up a scripted answer if one is queued, and otherwise checks the
 * credentials and calls Route. One mutex guards the accounts, script, log and flags, which the
 * handlers share with the test's own calls. Start creates the State before the server, whose
 * handlers point into it, and the destructor wakes waiting handlers before it stops the server.
 */
#include "tests/support/fake_tolvarn.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/mutex.hpp"
#include "tests/support/test_server.hpp"

namespace qob::tests::support {
namespace {

// The permissions are kept as the JSON that was given; their entries are not checked.
struct User {
  std::string name;
  std::string password;
  base::json::Value permissions = base::json::Value::array();
};

// The Authorization header of Basic authentication as user:password.
std::string BasicHeader(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  // Base64 makes 4 characters of every 3 bytes or part of them, and EVP_EncodeBlock adds a NUL.
  // The 14 bytes of admin:admin-pw need 20 + 1; the resize below drops the NUL.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

// Returns nothing, so that handlers can answer and leave with return Text(...).
void Text(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain");
}

}  // namespace

struct FakeTolvarn::State {
  Options options;
  std::string address = "127.0.0.1";
  std::unique_ptr<TestServer> server;  // null until started

  mutable base::Mutex mu;
  base::CondVar released;
  bool holding QOB_GUARDED_BY(mu) = false;
  bool stopping QOB_GUARDED_BY(mu) = false;
  std::vector<User> users QOB_GUARDED_BY(mu);  // in creation order
  // Used up from the front, one for each request.
  std::deque<std::pair<int, std::string>> answers QOB_GUARDED_BY(mu);
  std::vector<Seen> seen QOB_GUARDED_BY(mu);

  // The pointer goes into the vector: it holds only under mu and until a user is added or erased.
  User* Find(const std::string& name) QOB_REQUIRES(mu) {
    for (User& u : users) {
      if (u.name == name) return &u;
    }
    return nullptr;
  }

  // The role of the request's Basic credentials: "admin", "user" or "".
  std::string Role(const httplib::Request& req) QOB_REQUIRES(mu) {
    const std::string header = req.get_header_value("Authorization");
    // Headers are compared in encoded form. The administrator comes first, so a user with the same
    // name and password counts as admin.
    if (header == BasicHeader(options.admin_user, options.admin_password)) return "admin";
    for (const User& u : users) {
      if (header == BasicHeader(u.name, u.password)) return "user";
    }
    return "";
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    base::MutexLock lock(mu);
    // Recorded before anything can hold or refuse the request, so a test can see requests that are
    // still waiting.
    seen.push_back({req.method, req.path, req.body, req.get_header_value("Authorization"),
                    req.get_header_value("Content-Type")});
    while (holding && !stopping) released.Wait(mu);
    if (stopping) return Text(res, 503, "stopping");
    // A scripted answer skips both the credentials and Route, so the request changes no account.
    if (!answers.empty()) {
      auto [status, body] = std::move(answers.front());
      answers.pop_front();
      res.status = status;
      res.set_content(body, "text/plain");
      return;
    }
    const std::string role = Role(req);
    if (role.empty()) return Text(res, 401, "unauthorized");
    if (role != "admin") return Text(res, 403, "forbidden");
    Route(req, res);
  }

  void Route(const httplib::Request& req, httplib::Response& res) QOB_REQUIRES(mu) {
    static const std::string kPrefix = "/auth/users";
    if (!req.path.starts_with(kPrefix)) return Text(res, 404, "not found");
    std::string rest = req.path.substr(kPrefix.size());
    if (rest.empty()) {
      if (req.method != "GET") return Text(res, 405, "method not allowed");
      base::json::Value list = base::json::Value::array();
      for (const User& u : users)
        list.push_back({{"name", u.name}, {"permissions", u.permissions}});
      res.set_content(base::json::Value{{"users", list}, {"total", users.size()}}.dump(),
                      "application/json");
      return;
    }
    // Catches paths such as /auth/usersx, which pass the prefix test.
    if (rest[0] != '/') return Text(res, 404, "not found");
    rest.erase(0, 1);
    // For /auth/users/bob/password the rest is bob/password, giving the name bob and the sub path
    // /password. Without a slash the whole rest is the name.
    const std::size_t slash = rest.find('/');
    const std::string name = rest.substr(0, slash);
    const std::string sub = slash == std::string::npos ? "" : rest.substr(slash);
    User* u = Find(name);
    // An empty body reads as null, so a GET or DELETE needs none. Malformed text gives a discarded
    // value instead of an exception, and is refused whatever the method.
    base::json::Value body =
        base::json::Value::parse(req.body.empty() ? "null" : req.body, nullptr, false);
    if (body.is_discarded()) return Text(res, 400, "bad json");
    // Creation is handled before the check for a missing user, because it is the one request that
    // needs the user to be absent.
    if (sub.empty() && req.method == "POST") {
      if (u != nullptr) return Text(res, 409, "user exists");
      if (!body.is_object()) return Text(res, 400, "bad body");
      users.push_back({name, body.value("password", ""),
                       body.value("permissions", base::json::Value::array())});
      res.status = 201;
      return;
    }
    if (u == nullptr) return Text(res, 404, "no such user");
    if (sub.empty() && req.method == "GET") {
      res.set_content(base::json::Value{{"name", u->name}, {"permissions", u->permissions}}.dump(),
                      "application/json");
      return;
    }
    if (sub.empty() && req.method == "DELETE") {
      // Compares with the local copy of the name, since u points into the vector being changed and
      // is invalid afterwards.
      std::erase_if(users, [&](const User& x) { return x.name == name; });
      res.status = 204;
      return;
    }
    if (sub == "/password" && req.method == "PUT" && body.is_object()) {
      u->password = body.value("password", "");
      res.status = 204;
      return;
    }
    if (sub == "/permissions" && req.method == "PUT" && body.is_array()) {
      u->permissions = body;
      res.status = 204;
      return;
    }
    // Reached by an unknown sub path, an unsupported method or a body of the wrong kind, such as
    // an array sent to /password.
    Text(res, 400, "bad request");
  }
};

FakeTolvarn::FakeTolvarn(std::unique_ptr<State> state) : state_(std::move(state)) {}

FakeTolvarn::~FakeTolvarn() {
  if (!state_) return;
  {
    base::MutexLock lock(state_->mu);
    // Set under the lock, so a handler cannot miss the wake-up between testing the flag and
    // starting to wait.
    state_->stopping = true;
  }
  state_->released.NotifyAll();
  // The server goes first: its handlers use the rest of the state.
  state_->server.reset();
}

std::unique_ptr<FakeTolvarn> FakeTolvarn::Start(Options options) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  if (state->options.tls) state->address = "127.0.0.2";
  // Stays valid when the unique_ptr is moved below, as the State itself does not move.
  State* s = state.get();
  state->server = TestServer::Start(
      {.address = state->address, .tls = state->options.tls, .name = "fake tolvarn"},
      [s](const httplib::Request& req, httplib::Response& res) { s->Handle(req, res); });
  if (!state->server) return nullptr;
  return std::unique_ptr<FakeTolvarn>(new FakeTolvarn(std::move(state)));
}

std::string FakeTolvarn::host() const {
  return fmt::format("{}:{}", state_->address, state_->server->port());
}

std::string FakeTolvarn::ca_file() const { return state_->server->ca_file(); }

void FakeTolvarn::PutUser(std::string_view name, std::string_view password,
                          std::string_view permissions) {
  base::MutexLock lock(state_->mu);
  // Replaces a user of the same name; the new entry goes to the end of the creation order.
  std::erase_if(state_->users, [&](const User& u) { return u.name == name; });
  state_->users.push_back(
      {std::string(name), std::string(password), base::json::Value::parse(permissions)});
}

std::optional<std::string> FakeTolvarn::Password(std::string_view name) const {
  base::MutexLock lock(state_->mu);
  const User* u = state_->Find(std::string(name));
  if (u == nullptr) return std::nullopt;
  return u->password;
}

std::optional<std::string> FakeTolvarn::Permissions(std::string_view name) const {
  base::MutexLock lock(state_->mu);
  const User* u = state_->Find(std::string(name));
  if (u == nullptr) return std::nullopt;
  return u->permissions.dump();
}

void FakeTolvarn::Answer(int status, std::string body) {
  base::MutexLock lock(state_->mu);
  state_->answers.emplace_back(status, std::move(body));
}

void FakeTolvarn::Hold() {
  base::MutexLock lock(state_->mu);
  state_->holding = true;
}

void FakeTolvarn::Release() {
  {
    base::MutexLock lock(state_->mu);
    state_->holding = false;
  }
  // Wakes every waiting handler, as several requests may be held at once.
  state_->released.NotifyAll();
}

std::vector<FakeTolvarn::Seen> FakeTolvarn::Requests() const {
  base::MutexLock lock(state_->mu);
  return state_->seen;
}

}  // namespace qob::tests::support
