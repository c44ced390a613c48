#include "internal/image/vm_runner.hpp"

#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/root.hpp"
#include "core/base/unicode.hpp"

namespace qob::image {
namespace {

namespace exec = base::exec;
namespace fs = base::fs;

// The program to start for bin: a name without "/" is looked up on PATH.
base::Result<std::string> ToolPath(const std::string& bin) {
  if (bin.find('/') != std::string::npos) return bin;
  return exec::LookPath(bin);
}

// Runs bin with args in env; out and err (either may be null) capture the
// tool's standard output and standard error.
base::Error RunTool(const base::Context& ctx, const std::string& bin, std::vector<std::string> args,
                    std::vector<std::string> env, std::string* out, std::string* err) {
  base::Result<std::string> path = ToolPath(bin);
  if (!path) return path.error();
  exec::Command cmd{.path = *path, .args = std::move(args), .arg0 = bin, .env = std::move(env)};
  if (out != nullptr) cmd.stdout_to = exec::Output::Capture(out);
  if (err != nullptr) cmd.stderr_to = exec::Output::Capture(err);
  return exec::Run(ctx, cmd);
}

// The program's environment with VELUND_CONFIG set to config (an inherited
// value is replaced: the last entry wins).
std::vector<std::string> ToolEnv(const std::string& config) {
  std::vector<std::string> env = exec::Environ();
  env.push_back("VELUND_CONFIG=" + config);
  return env;
}

// The non-empty string member key of the JSON object text, or nullopt.
std::optional<std::string> StringMember(std::string_view text, std::string_view key) {
  base::Result<base::json::Value> v = base::json::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  std::string value;
  if (base::json::Field(*v, key, value) || value.empty()) return std::nullopt;
  return value;
}

std::string Trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

// Runs fn when the scope ends.
struct Defer {
  std::function<void()> fn;
  ~Defer() { fn(); }
};

// Removes the file path when the scope ends, by name in its directory.
Defer RemoveOnExit(const std::string& path) {
  return Defer{[path] {
    if (base::Result<fs::Root> dir = fs::Root::Open(base::path::Dir(path))) {
      (void)dir->Remove(base::path::Base(path));
    }
  }};
}

// "qob-step-" and 8 lower-case hex digits from the system's cryptographic
// random source.
base::Result<std::string> NewVMName() {
  unsigned char bytes[4];
  if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    return std::unexpected(base::Errorf("random vm name: {}", fs::ErrnoText(errno)));
  }
  return "qob-step-" + base::HexEncode(std::string_view(reinterpret_cast<char*>(bytes), 4));
}

// The arguments of the run command for request in the VM vm.
std::vector<std::string> RunArgs(const StepRequest& r, const std::string& vm) {
  std::vector<std::string> args = {"run",
                                   "--name",
                                   vm,
                                   "--net",
                                   r.Network ? "user" : "none",
                                   "--timeout",
                                   base::FormatDuration(r.Timeout)};
  if (!r.Memory.empty()) args.insert(args.end(), {"--memory", r.Memory});
  if (r.CPUs > 0) args.insert(args.end(), {"--cpus", std::to_string(r.CPUs)});
  for (const std::string& e : r.Env) args.insert(args.end(), {"--env", e});
  if (!r.User.empty()) args.insert(args.end(), {"--user", r.User});
  if (!r.Workdir.empty()) args.insert(args.end(), {"--workdir", r.Workdir});
  if (!r.InputsDir.empty()) {
    args.insert(args.end(), {"--volume", r.InputsDir + ":" + std::string(kInputsMount) + ":ro"});
  }
  args.insert(args.end(), {"--entrypoint", r.Argv.front(), r.Tag});
  args.insert(args.end(), r.Argv.begin() + 1, r.Argv.end());
  return args;
}

std::string JoinArgs(const std::vector<std::string>& argv) {
  return fmt::format("{}", fmt::join(argv, " "));
}

}  // namespace

std::string FindVelund() {
  if (std::optional<std::string> v = exec::Getenv("QOB_VELUND"); v && !v->empty()) return *v;
  base::Result<std::string> found = exec::LookPath("velund");
  return found ? *found : "";
}

std::string VelundConfigText(const std::string& dir, const std::string& host_dir) {
  std::string text = fmt::format(
      "# velund configuration of qob's image steps (written by qob build).\nstorage:\n  dir: "
      "{}\n  export: virtiofs\n",
      base::Quote(dir));
  if (!host_dir.empty()) {
    text += fmt::format("  host_paths:\n    - path: {}\n      ro: true\n", base::Quote(host_dir));
  }
  return text;
}

base::Result<std::string> VelundRunner::Config(const std::string& host_dir) const {
  base::Result<fs::Root> storage = fs::Root::Create(StorageDir, 0755);
  if (!storage) return std::unexpected(storage.error());
  std::string abs_host;
  if (!host_dir.empty()) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(host_dir, ec);
    if (ec) return std::unexpected(base::Errorf("abs {}: {}", host_dir, ec.message()));
    abs_host = base::path::Clean(p.string());
  }
  const std::string text = VelundConfigText(base::path::Join({StorageDir, "storage"}), abs_host);
  base::Result<fs::Root::Temp> tmp = storage->CreateTemp(".", "velund-*.yaml");
  if (!tmp) return std::unexpected(tmp.error());
  const std::string path = storage->PathOf(tmp->rel);
  base::Error err = fs::WriteAll(tmp->fd.get(), text, path);
  if (base::Error closed = tmp->fd.Close(path); !err) err = closed;
  if (err) {
    (void)storage->Remove(tmp->rel);
    return std::unexpected(err);
  }
  return path;
}

base::Result<std::string> VelundRunner::GuestDigest(const base::Context& ctx) const {
  base::Result<std::string> config = Config("");
  if (!config) return std::unexpected(config.error());
  Defer remove = RemoveOnExit(*config);
  std::string out, err_text;
  if (base::Error err = RunTool(ctx, Bin, {"guest", "--json"}, ToolEnv(*config), &out, &err_text)) {
    if (err_text.find("unknown command") != std::string::npos) return std::string();
    return std::unexpected(base::Errorf("{} guest: {}: {}", Bin, err, Trimmed(err_text)));
  }
  std::optional<std::string> digest = StringMember(out, "digest");
  if (!digest) return std::unexpected(base::Errorf("{} guest --json: {}", Bin, base::Quote(out)));
  return *digest;
}

base::Result<std::string> VelundRunner::ComputeIdentity(const base::Context& ctx) const {
  std::string out;
  if (base::Error err = RunTool(ctx, Bin, {"version", "--json"}, exec::Environ(), &out, nullptr)) {
    return std::unexpected(base::Errorf("{} version: {}", Bin, err));
  }
  std::optional<std::string> version = StringMember(out, "version");
  if (!version)
    return std::unexpected(base::Errorf("{} version --json: {}", Bin, base::Quote(out)));
  std::string identity = "velund " + *version;
  base::Result<std::string> guest = GuestDigest(ctx);
  if (!guest) return std::unexpected(guest.error());
  if (!guest->empty()) identity += " guest " + *guest;
  return identity;
}

base::Result<std::string> VelundRunner::Identity(const base::Context& ctx) {
  std::call_once(identity_once_, [&] { identity_ = ComputeIdentity(ctx); });
  return *identity_;
}

base::Error VelundRunner::RunStep(const base::Context& ctx, const StepRequest& request) {
  base::Result<std::string> config = Config(request.InputsDir);
  if (!config) return config.error();
  Defer remove_config = RemoveOnExit(*config);
  const std::vector<std::string> env = ToolEnv(*config);

  // A tool command of its own (not the step's program): output captured for
  // the message.
  auto tool = [&](std::vector<std::string> args, std::string* out) -> base::Error {
    const std::string what = args[0] + " " + args[1];
    std::string stdout_text, stderr_text;
    base::Error err = RunTool(ctx, Bin, std::move(args), env, &stdout_text, &stderr_text);
    if (out != nullptr) *out = stdout_text;
    if (!err) return {};
    return base::Errorf("velund {}: {}: {}", what, err, Trimmed(stderr_text + stdout_text));
  };
  // Cleanup commands whose results do not matter; they run even when the
  // build was cancelled, each within its own time limit.
  auto cleanup = [&](std::vector<std::string> args) {
    auto [limited, cancel] = base::WithTimeout(base::Background(), CleanupTimeout);
    (void)RunTool(limited, Bin, std::move(args), env, nullptr, nullptr);
    cancel();
  };

  if (base::Error err = tool({"image", "load", "-i", request.LayoutDir}, nullptr)) return err;
  Defer image_removal{[&] { cleanup({"image", "rm", request.Tag}); }};

  base::Result<std::string> vm = NewVMName();
  if (!vm) return vm.error();
  // Removed before the image (destroyed first).
  Defer vm_removal{[&] { cleanup({"vm", "rm", "-f", *vm}); }};

  base::Result<std::string> path = ToolPath(Bin);
  base::Error run_err = path ? base::Error() : path.error();
  if (!run_err) {
    exec::Command run{.path = *path, .args = RunArgs(request, *vm), .arg0 = Bin, .env = env};
    if (request.Stdout != nullptr) run.stdout_to = exec::Output::To(request.Stdout);
    if (request.Stderr != nullptr) run.stderr_to = exec::Output::To(request.Stderr);
    run_err = exec::Run(ctx, run);
  }
  if (run_err) return base::Errorf("{} in velund: {}", JoinArgs(request.Argv), run_err);

  std::string inspect;
  if (base::Error err = tool({"vm", "inspect", "--json", *vm}, &inspect)) return err;
  std::optional<std::string> rootfs = StringMember(inspect, "rootfsDir");
  if (!rootfs) {
    return base::Errorf("velund vm inspect {}: no rootfs ({})", *vm, Trimmed(inspect));
  }
  const std::string storage_id = base::path::Base(base::path::Dir(*rootfs));

  std::vector<std::string> diff = {"storage", "diff", "--mtime",
                                   std::to_string(request.MTime.UnixSeconds())};
  if (!request.InputsDir.empty()) {
    // The first element of the mount point, without its leading slash.
    const std::string mount(kInputsMount.substr(1));
    diff.insert(diff.end(), {"--exclude", mount.substr(0, mount.find('/'))});
  }
  diff.insert(diff.end(), {"-o", request.LayerOut, storage_id});
  return tool(std::move(diff), nullptr);
}

}  // namespace qob::image
