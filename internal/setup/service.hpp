#pragma once

// Service definitions for the service runner brimo: one YAML file per
// service under <config home>/brimo/services/, written from a fixed
// template. The runner is never started from here; it picks the files up
// on its next reload. Pure functions of their inputs.

#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/setup/model.hpp"

namespace qob::setup {

// What ${bin}, ${data} and ${config} stand for in a service block.
struct ServicePaths {
  std::string Bin{};     // the command to run
  std::string Data{};    // the service's data directory
  std::string Config{};  // the service's configuration directory
};

// <config home>/brimo/services: where service definitions are written.
std::string serviceRoot(const Host& host);

// The renderer of service operations: the root <config home>/brimo/services
// and the one file <name>.yaml (0644). errUnsupportedHost in the system-wide
// scope and on windows; "no service block" for an operation without one.
base::Result<Rendered> renderService(const Host& host, const Package& pkg,
                                     const manifest::Operation& op);

// The definition file: header (written unchanged, ending in a newline),
// then the runner's services (an init service "<name>-dirs" that creates
// the block's directories when it has any, and the service itself).
std::string ServiceFile(const manifest::ServiceSpec& svc, std::string_view package,
                        const ServicePaths& paths, std::string_view header);

// text as a YAML double-quoted scalar, as base::yaml::DoubleQuoted writes
// it: every character that could end the line or the scalar is escaped.
std::string yamlString(std::string_view text);

}  // namespace qob::setup
