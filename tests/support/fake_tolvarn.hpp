#pragma once

// A scripted tolvarn administration API for tests: an in-process HTTP
// server on an ephemeral loopback port that keeps user accounts in memory
// and serves
//
//   GET    /auth/users                    {"users": [User...]} (in creation order)
//   GET    /auth/users/<name>             User, or 404
//   POST   /auth/users/<name>             {"password", "permissions"}; 201, or 409
//   DELETE /auth/users/<name>             204, or 404
//   PUT    /auth/users/<name>/password    {"password"}; 204, or 404
//   PUT    /auth/users/<name>/permissions [Permission...]; 204, or 404
//
// where User is {"name", "permissions"} and Permission {"repo", "actions"}.
// Every request needs HTTP Basic authentication: the administrator account
// may do everything, a known user gets 403 "forbidden", anybody else 401.
// Failure bodies are one line of plain text. Answers can be scripted (the
// next requests answer a given status and body) and requests held until
// released, to test time limits. Every request is recorded.
//
// With tls the server speaks HTTPS on 127.0.0.2 (which the plain-HTTP rule
// of loopback addresses does not cover) with a certificate of a fresh CA,
// whose PEM file is ca_file(). All members are thread-safe; the server stops
// when the FakeTolvarn goes away.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qob::tests::support {

class FakeTolvarn {
 public:
  struct Options {
    std::string admin_user = "admin";
    std::string admin_password = "admin-pw";
    bool tls = false;
  };

  struct Seen {
    std::string method;
    std::string path;
    std::string body;
    std::string authorization;
    std::string content_type;
  };

  // Starts a server; a failure fails the test and gives null.
  static std::unique_ptr<FakeTolvarn> Start(Options options);
  static std::unique_ptr<FakeTolvarn> Start() { return Start(Options{}); }
  ~FakeTolvarn();
  FakeTolvarn(const FakeTolvarn&) = delete;
  FakeTolvarn& operator=(const FakeTolvarn&) = delete;

  // "127.0.0.1:<port>", or "127.0.0.2:<port>" with tls.
  std::string host() const;
  // The CA certificate of a tls server; empty otherwise.
  std::string ca_file() const;

  // Stores a user; permissions is the JSON text of a list of Permission.
  void PutUser(std::string_view name, std::string_view password, std::string_view permissions);
  // A user's password and the compact JSON of its permissions; nothing for
  // an unknown user.
  std::optional<std::string> Password(std::string_view name) const;
  std::optional<std::string> Permissions(std::string_view name) const;

  // The next request (after those already scripted) answers status and body.
  void Answer(int status, std::string body);
  // Requests wait, unanswered, until Release (or the server stops).
  void Hold();
  void Release();

  std::vector<Seen> Requests() const;

 private:
  struct State;
  explicit FakeTolvarn(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qob::tests::support
