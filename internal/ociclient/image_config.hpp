#pragma once

// The image configuration of the OCI Image format (also the Docker
// container image configuration, which shares it): the record a base image
// brings to an image build. Decoding ignores unknown members and matches
// names without regard to case. Plain values.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qob::ociclient {

// The execution parameters of a container ("config").
struct ContainerConfig {
  std::string User{};
  std::vector<std::string> ExposedPorts{};  // "80/tcp", the keys of an object
  std::vector<std::string> Env{};
  std::optional<std::vector<std::string>> Entrypoint{};  // absent: none set
  std::optional<std::vector<std::string>> Cmd{};
  std::vector<std::string> Volumes{};  // the keys of an object
  std::string WorkingDir{};
  std::map<std::string, std::string> Labels{};
  std::string StopSignal{};
  bool ArgsEscaped = false;

  friend bool operator==(const ContainerConfig&, const ContainerConfig&) = default;
};

struct RootFS {
  std::string Type{};  // "layers"
  std::vector<std::string> DiffIDs{};

  friend bool operator==(const RootFS&, const RootFS&) = default;
};

struct History {
  std::string Created{};  // RFC 3339 as written
  std::string CreatedBy{};
  std::string Author{};
  std::string Comment{};
  bool EmptyLayer = false;

  friend bool operator==(const History&, const History&) = default;
};

struct ImageConfig {
  std::string Created{};  // RFC 3339 as written; empty when absent
  std::string Author{};
  std::string Architecture{};
  std::string OS{};
  std::string OSVersion{};
  std::vector<std::string> OSFeatures{};
  std::string Variant{};
  ContainerConfig Config{};
  ociclient::RootFS RootFS{};
  std::vector<ociclient::History> History{};

  friend bool operator==(const ImageConfig&, const ImageConfig&) = default;
};

// Decodes a configuration blob; the decoder's errors as they are.
base::Result<ImageConfig> DecodeImageConfig(std::string_view text);

}  // namespace qob::ociclient
