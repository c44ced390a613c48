#pragma once

// The runner of image steps: StepRunner is what the step loop calls to run
// one step and get its layer file; VelundRunner drives the VM tool velund
// through its command line only. Each tool command gets a configuration
// file of its own (named by VELUND_CONFIG) that keeps the tool's images and
// root file systems in the step cache, never in the user's own storage.
//
// Every tool command is a child process with an explicit argument vector,
// tied to the context: cancelling it ends the tool. A VelundRunner serves one
// build; its identity is computed once and may be asked for from several
// threads (the first computes it, the others wait). Several runners, also
// in several processes, may share one storage directory: each writes its own
// configuration files and names its VMs with fresh random digits.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/io.hpp"
#include "core/base/time.hpp"

namespace qob::image {

// Where the staged inputs appear inside the step's VM.
inline constexpr std::string_view kInputsMount = "/.qob/inputs";

// One step to run.
struct StepRequest {
  std::string Name{};               // the step's name, for messages
  std::string LayoutDir{};          // OCI image layout holding the image to boot
  std::string Tag{};                // the reference the image is known by once loaded
  std::vector<std::string> Argv{};  // program and arguments in the guest; never empty
  std::vector<std::string> Env{};   // NAME=value added to the image's environment
  std::string User{};               // empty keeps the image's
  std::string Workdir{};            // empty keeps the image's
  bool Network = false;             // user-mode NAT network; false: none
  base::Duration Timeout{};         // time limit of the run
  std::string Memory{};             // as written in the recipe (512M, 2G); empty: default
  int CPUs = 0;                     // 0 or less: the tool's default
  base::Time MTime{};               // the time of every entry of the layer
  std::string InputsDir{};          // host directory mounted read-only; empty: none
  std::string LayerOut{};           // the gzip-compressed tar layer to write
  base::Writer* Stdout = nullptr;   // the step's own output; null discards it
  base::Writer* Stderr = nullptr;
};

// Runs image steps. Implementations must be safe to ask for their identity
// from several threads at once.
class StepRunner {
 public:
  virtual ~StepRunner() = default;
  // A text that changes whenever the runner could produce different layers
  // for the same request; it becomes part of every step key.
  virtual base::Result<std::string> Identity(const base::Context& ctx) = 0;
  // Runs one step and writes its layer file to request.LayerOut.
  virtual base::Error RunStep(const base::Context& ctx, const StepRequest& request) = 0;
};

// The VM tool's program: QOB_VELUND when set and not empty (a name without
// "/" is looked up on PATH when it runs), else the first velund on PATH,
// else "" (there is no tool).
std::string FindVelund();

// The time limit of each clean-up command (removing a VM or an image): a
// tool that hangs there must not hold the build for ever.
inline constexpr base::Duration kCleanupTimeout = std::chrono::minutes(1);

class VelundRunner : public StepRunner {
 public:
  // bin: the tool's program path or name; storage_dir: the directory of the
  // tool's storage and of the configuration files.
  VelundRunner(std::string bin, std::string storage_dir)
      : Bin(std::move(bin)), StorageDir(std::move(storage_dir)) {}
  VelundRunner(const VelundRunner&) = delete;
  VelundRunner& operator=(const VelundRunner&) = delete;

  // "velund <version>", followed by " guest <digest>" when the tool reports
  // a guest. Computed on the first call; later calls give the same result,
  // error included. Errors: "<bin> version: %w", "<bin> version --json: %q"
  // (the output), "<bin> guest: %w: <stderr>", "<bin> guest --json: %q".
  base::Result<std::string> Identity(const base::Context& ctx) override;

  // Loads the request's layout, runs the step in a fresh VM and writes the
  // VM's changes as the layer file; the VM, the loaded image and the
  // configuration file are removed on every way out. Errors:
  // "velund <command>: %w: <output>" for a tool command, "<argv> in velund:
  // %w" for the step's program, "velund vm inspect <vm>: no rootfs (<out>)",
  // and the file system's error for the configuration file.
  base::Error RunStep(const base::Context& ctx, const StepRequest& request) override;

  // A new configuration file in StorageDir ("velund-*.yaml", mode 0600)
  // naming the storage directory and, when host_dir is not empty, that
  // directory (made absolute) as a read-only host path. The caller removes it.
  base::Result<std::string> Config(const std::string& host_dir) const;

  // The guest's digest, or "" when the tool has no guest command.
  base::Result<std::string> GuestDigest(const base::Context& ctx) const;

  const std::string Bin;                            // the tool's program path or name
  const std::string StorageDir;                     // the tool's storage and configuration files
  base::Duration CleanupTimeout = kCleanupTimeout;  // set before RunStep; tests shorten it

 private:
  base::Result<std::string> ComputeIdentity(const base::Context& ctx) const;

  std::once_flag identity_once_;                         // guards identity_
  std::optional<base::Result<std::string>> identity_{};  // set by the first Identity
};

// The configuration file's text for the storage directory dir and, when not
// empty, the absolute host directory host_dir.
std::string VelundConfigText(const std::string& dir, const std::string& host_dir);

}  // namespace qob::image
