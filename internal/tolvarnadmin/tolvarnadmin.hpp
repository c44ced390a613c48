#pragma once

// The client of the administration API of tolvarn, the maker's registry
// server: it lists, reads, creates and deletes user accounts, sets their
// passwords, and grants and revokes per-repository permissions, speaking
// compact JSON over HTTP with HTTP Basic authentication under the
// credentials stored for the server (creds::Stored). The server decides
// what the calling account may see and change; the client checks user
// names, passwords and permission patterns before any request and reports
// the server's refusals as "tolvarn <status>: <body>", with any password the
// request carried redacted from the body.
//
// Every request is bounded by the context and by kRequestTimeout; it trusts
// the system's roots plus the registry client's extra CA file
// (ociclient::TLSConfig) and is not retried. Grant and Revoke read the
// user's permissions and write the whole changed list back: a change made
// by someone else in between is lost. Nothing is kept between calls; calls
// may run on several threads at once.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/time.hpp"

namespace qob::tolvarnadmin {

// The longest any one request may take.
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(30);

// The actions the client knows.
inline constexpr std::string_view kActions[] = {"*", "list", "pull", "push", "admin", "delete"};

struct Permission {
  std::string Repository{};  // a repository, "organisation/*" or "*"; JSON key "repo"
  std::vector<std::string> Actions{};

  friend bool operator==(const Permission&, const Permission&) = default;
};

struct User {
  std::string Name{};
  std::vector<Permission> Permissions{};

  friend bool operator==(const User&, const User&) = default;
};

// {"name", "permissions": [{"repo", "actions"}...]}.
base::json::Value ToJSON(const User& u);

// Every user, sorted by name; absent when the answer holds no users list
// (the member missing or null).
base::Result<std::optional<std::vector<User>>> Users(const base::Context& ctx,
                                                     std::string_view registry);

// One user. Errors: "invalid registry username %q", the request's.
base::Result<User> GetUser(const base::Context& ctx, std::string_view registry,
                           std::string_view name);

// Creates a user with a password and permissions (an empty list is sent as
// []). Errors, before any request: "invalid registry username %q",
// "password must not be empty", ValidatePermission's.
base::Error AddUser(const base::Context& ctx, std::string_view registry, std::string_view name,
                    std::string_view password, const std::vector<Permission>& permissions);

base::Error RemoveUser(const base::Context& ctx, std::string_view registry, std::string_view name);

// Errors, before any request: "invalid registry username %q", "password
// must not be empty".
base::Error SetPassword(const base::Context& ctx, std::string_view registry, std::string_view name,
                        std::string_view password);

// Adds actions to the user's permission for exactly pattern, or a new
// permission for it. The pattern and actions are checked before any
// request.
base::Error Grant(const base::Context& ctx, std::string_view registry, std::string_view name,
                  std::string_view pattern, const std::vector<std::string>& actions);

// Drops the user's permission for exactly pattern, with all its actions.
// Errors: the pattern check (before any request), "user <name> has no
// permission for <pattern>" (nothing is written).
base::Error Revoke(const base::Context& ctx, std::string_view registry, std::string_view name,
                   std::string_view pattern);

// "REPOSITORY:ACTIONS" with actions separated by ","; the actions trimmed,
// without repeats, sorted. Errors: "permission %q must use
// REPOSITORY:ACTIONS", ValidatePermission's.
base::Result<Permission> ParsePermission(std::string_view text);

// Checks, in order: "invalid repository permission %q" (empty, a blank, a
// backslash, a colon, "..", "//", a leading or trailing "/"), "wildcard is
// only allowed as * or organization/*", "at least one action is required",
// "invalid action %q" (the first unknown action, quoted as given).
base::Error ValidatePermission(std::string_view pattern, const std::vector<std::string>& actions);

}  // namespace qob::tolvarnadmin
