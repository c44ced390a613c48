#pragma once

// Where the directory resolver reads environment variables. An interface so
// that callers (and tests) can hand the resolver a table instead of the
// process environment.

#include <map>
#include <optional>
#include <string>

namespace qob::core::paths {

class Environment {
 public:
  virtual ~Environment() = default;
  // The value of the variable, or nothing when it is not there. A variable
  // set to the empty text is found, with an empty value. Must be safe to
  // call from several threads at once.
  virtual std::optional<std::string> Lookup(const std::string& name) const = 0;
};

// The process environment. Reading is safe from several threads as long as
// nothing changes the environment meanwhile.
class OSEnvironment final : public Environment {
 public:
  std::optional<std::string> Lookup(const std::string& name) const override;
};

// A fixed table of variables; an empty table has no variables at all.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> Lookup(const std::string& name) const override;

 private:
  std::map<std::string, std::string> vars_;  // name to value
};

}  // namespace qob::core::paths
