#pragma once

// The application descriptor: how a program of the product family names
// itself to the shared core. The name decides the directory names the
// directory resolver hands out and the prefix of the program's own
// environment variables; the scope picks per-user or machine-wide
// directories. Plain values, no state; safe to use from any thread.

#include <string>

#include "core/base/error.hpp"

namespace qob::core {

// What kind of program the application is. Only Desktop changes where its
// directories go (macOS Library folders, one Windows search layer); Service
// behaves like CLI. Values outside the enumerators are allowed and print as
// "ApplicationKind(N)".
enum class ApplicationKind : int {
  CLI = 0,
  Desktop = 1,
  Service = 2,
};

// Per-user or machine-wide directories. Other values print as "Scope(N)".
enum class Scope : int {
  UserScope = 0,
  SystemScope = 1,
};

// "cli", "desktop", "service", else "ApplicationKind(N)".
std::string String(ApplicationKind kind);
// "user", "system", else "Scope(N)".
std::string String(Scope scope);

struct Application {
  std::string Name;                             // a directory name and the env prefix source
  ApplicationKind Kind = ApplicationKind::CLI;  // not validated
  core::Scope Scope = core::Scope::UserScope;   // not validated

  // Checks the name (kind and scope are not checked): not empty, no "/" or
  // backslash, not "." or "..", no leading or trailing white space. Returns
  // the first failure as a plain error, or no error.
  base::Error Validate() const;

  // The prefix of the application's own environment variables: the name
  // with "-" turned into "_", upper-cased; nothing else changes ("qob" gives
  // "QOB", "my-app.beta" gives "MY_APP.BETA"). Does not validate.
  std::string EnvPrefix() const;

  friend bool operator==(const Application&, const Application&) = default;
};

}  // namespace qob::core
