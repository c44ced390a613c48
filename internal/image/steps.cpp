/*
 * Turns a recipe's image steps into image layers, one step after the other. For each step RunSteps
 * renders the templates, stages the inputs and hashes everything into a key; a cached layer that
 * still checks out is reused, otherwise stepLayout writes the image so far as a bootable layout
 * and the runner produces a new layer from it. Either way the layer's blob goes into the build's
 * layout and the add callback extends the config and layer list behind StepState. The next step's
 * key and layout are read from that same state, so the steps can be neither reordered nor run side
 * by side.
 */
#include "internal/image/steps.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "core/base/held_dir.hpp"
#include "core/base/json.hpp"
#include "core/base/kill_point.hpp"
#include "core/base/path.hpp"
#include "core/base/root.hpp"
#include "internal/image/layout.hpp"
#include "internal/image/step_cache.hpp"
#include "internal/image/step_inputs.hpp"
#include "internal/ociclient/base_image.hpp"

namespace qob::image {
namespace {

namespace fs = base::fs;

// Joins without quoting, for progress lines and history only: {"sh", "-c", "echo x"} becomes "sh
// -c echo x", which cannot be split back into its arguments.
std::string Joined(const std::vector<std::string>& argv) {
  return fmt::format("{}", fmt::join(argv, " "));
}

// The step as the key records it: "name" and "run" always, every other key
// only when it is set.
base::json::Value StepJSON(const recipe::ImageStep& s) {
  // The JSON library reads a list of pairs that each start with a string as an object, so this is
  // {"name": ..., "run": [...]}.
  base::json::Value v = {{"name", s.Name}, {"run", s.Run}};
  base::json::PutIfNotEmpty(v, "env", s.Env);
  base::json::PutIfNotEmpty(v, "user", s.User);
  base::json::PutIfNotEmpty(v, "workdir", s.Workdir);
  // Recorded only when set, so that a step without network has the same record, and the same key,
  // as one that never mentions it.
  if (s.Network) v["network"] = true;
  base::json::PutIfNotEmpty(v, "rerun", s.Rerun);
  base::json::PutIfNotEmpty(v, "timeout", s.Timeout);
  base::json::PutIfNotEmpty(v, "memory", s.Memory);
  if (s.Cpus != 0) v["cpus"] = s.Cpus;
  // Records how the inputs are declared, not what they contain; stepKey adds the content digests
  // in a separate field.
  if (!s.Inputs.empty()) {
    base::json::Value inputs = base::json::Value::array();
    for (const recipe::StepInput& in : s.Inputs) {
      base::json::Value i = base::json::Value::object();
      for (const auto& [key, value] :
           {std::pair<const char*, const std::string&>{"source", in.Source},
            {"url", in.URL},
            {"sha256", in.SHA256},
            {"oci", in.OCI},
            {"name", in.Name}}) {
        if (!value.empty()) i[key] = value;
      }
      base::json::PutIfNotEmpty(i, "exclude", in.Exclude);
      inputs.push_back(std::move(i));
    }
    v["inputs"] = std::move(inputs);
  }
  return v;
}

// The step rendered for the platform: run, env, user and workdir with the
// step vars (INPUTS included), each input's source, url and oci with the
// build's own vars.
recipe::ImageStep Render(const recipe::ImageStep& step, const platform::Platform& p,
                         const recipe::Vars& step_vars, const recipe::Vars& build_vars) {
  // Works on a copy: the recipe stays a template and can be rendered again for another platform.
  recipe::ImageStep r = step;
  auto render = [&](std::string& text, const recipe::Vars& vars) {
    text = recipe::RenderTemplate(text, p, vars);
  };
  for (std::string& a : r.Run) render(a, step_vars);
  for (std::string& e : r.Env) render(e, step_vars);
  render(r.User, step_vars);
  render(r.Workdir, step_vars);
  // Staging reads these fields before the step runs, so they do not get the INPUTS value that
  // RunSteps adds to the step vars. Name, sha256 and exclude are taken literally.
  for (recipe::StepInput& in : r.Inputs) {
    render(in.Source, build_vars);
    render(in.URL, build_vars);
    render(in.OCI, build_vars);
  }
  return r;
}

// The host's architecture refusal for p, or none.
base::Error CheckPlatform(const platform::Platform& p) {
  const std::string host = platform::Host().Arch;
  // Compares OS and architecture only; a platform that differs from the host just in its variant
  // is accepted.
  if (p.OS == "linux" && p.Arch == host) return {};
  return base::Errorf(
      "image steps run in a velund VM of this host's architecture (linux/{}), never emulated: "
      "build {} on such a host, or leave it out (--platform)",
      host, p.String());
}

// Removes a directory tree (name, in parent) when the scope ends.
struct RemoveTree {
  // Held by reference, so the parent must be declared before this guard and outlive it.
  const fs::Root& parent;
  std::string name;
  ~RemoveTree() { (void)parent.RemoveAll(name); }
};

// A reader of the open file fd (named path).
base::ReadFunc FileReader(int fd, const std::string& path) {
  // The reader borrows fd and does not close it; the owner must stay alive until the last read. A
  // result of 0 means end of file, and a read interrupted by a signal is tried again.
  return [fd, path](char* buf, size_t size) -> base::Result<size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return std::unexpected(fs::MakePathError("read", path, errno));
    }
  };
}

}  // namespace

std::vector<std::string> StepState::keyLayers() const {
  std::vector<std::string> out;
  for (const std::string& id : cfg->RootFS.DiffIDs) {
    // Compares by value, wherever the state layer stands: with state "c", the IDs {a, c, d} give
    // {a, d}. Layers added by earlier steps are in the config by then and so are part of the
    // result.
    if (id != state) out.push_back(id);
  }
  return out;
}

void StepBuild::logf(std::string_view line) const {
  // Write errors are dropped below, so a progress line that cannot be written does not fail the
  // step.
  if (!Verbose || Stderr == nullptr) return;
  (void)Stderr->Write(std::string(line) + "\n");
  (void)Stderr->Flush();
}

std::string StepCacheRoot(const std::string& cache_home) {
  return base::path::Join({cache_home, "image-steps"});
}

std::string stepKey(const std::vector<std::string>& diff_ids, const ociclient::ContainerConfig& cfg,
                    const recipe::ImageStep& step, const std::vector<stagedInput>* inputs,
                    const platform::Platform& p, const std::string& runner) {
  // The version string is hashed too: changing it gives every step a new key, and entries stored
  // under the old keys are no longer found. The lower diff IDs count in their order.
  base::json::Value v = {{"v", "qob-image-step/1"}, {"lower", diff_ids}};
  // No environment is recorded as null, not as an empty list; switching between the two would
  // change the key of each image without one.
  v["env"] = cfg.Env.empty() ? base::json::Value(nullptr) : base::json::Value(cfg.Env);
  v["user"] = cfg.User;
  v["workdir"] = cfg.WorkingDir;
  v["step"] = StepJSON(step);
  // Null and an empty list differ: null leaves the field out, an empty list writes [], and the two
  // hash to different keys.
  if (inputs != nullptr) {
    base::json::Value list = base::json::Value::array();
    for (const stagedInput& in : *inputs)
      list.push_back({{"name", in.Name}, {"digest", in.Digest}});
    v["inputs"] = std::move(list);
  }
  v["platform"] = p.String();
  v["runner"] = runner;
  // Only NaN or infinite numbers fail to encode, and the key holds none.
  return base::SHA256Hex(base::json::Encode(v, {.escape_html = true, .indent = false}).value());
}

// Writes the image assembled so far into dir as a layout of its own and returns the reference the
// runner boots it by. The layers are those in st at the time of the call, the state layer
// included, although that one is left out of the key.
base::Result<std::string> stepLayout(const StepBuild& build, const std::string& dir,
                                     const StepState& st, const std::string& key) {
  const layout out(build.LayoutDir);
  const layout vm(dir);
  for (const oci::Descriptor& d : *st.layers) {
    if (base::Error err = linkBlob(out.blobPath(d.digest), vm.blobPath(d.digest))) {
      return std::unexpected(err);
    }
  }
  // The order is fixed: the manifest needs the config's descriptor, and finish needs the
  // manifest's.
  base::Result<oci::Descriptor> config = vm.putJSON(oci::kMediaTypeImageConfig, ToJSON(*st.cfg));
  if (!config) return std::unexpected(config.error());
  const oci::Manifest m{.media_type = std::string(oci::kMediaTypeImageManifest),
                        .config = *config,
                        .layers = *st.layers};
  base::Result<oci::Descriptor> manifest = vm.putJSON(oci::kMediaTypeImageManifest, oci::ToJSON(m));
  if (!manifest) return std::unexpected(manifest.error());
  std::string name = "qob-build/" + build.Recipe->Name;
  // Skips the 10 characters of "qob-build/" so that its slash survives: recipe "demo/img" becomes
  // "qob-build/demo-img".
  std::replace(name.begin() + 10, name.end(), '/', '-');
  const std::string tag = "step-" + key.substr(0, 16);
  if (base::Error err = vm.finish(name, tag, *manifest)) return std::unexpected(err);
  return ociclient::NormalizeImageRef(name + ":" + tag);
}

base::Error RunSteps(const base::Context& ctx, const StepBuild& build, const platform::Platform& p,
                     StepState& st, const AddLayerFunc& add) {
  const std::vector<recipe::ImageStep>& steps = build.Recipe->Image.Steps;
  // Comes before the platform check, so a recipe without steps still builds for platforms the
  // steps would refuse.
  if (steps.empty()) return {};
  if (base::Error err = CheckPlatform(p)) return err;
  if (build.Steps == nullptr) {
    return base::Errorf(
        "image steps need velund (put it on PATH or set QOB_VELUND): they run in a velund VM");
  }
  // Asked once and used in each step's key. It precedes the work directory, so a runner that fails
  // here leaves nothing behind.
  base::Result<std::string> identity = build.Steps->Identity(ctx);
  if (!identity) return base::Errorf("image steps: {}", identity.error());

  // Beside the output, made and removed by name in the output's directory.
  base::Result<fs::Root> parent = fs::Root::Open(base::path::Dir(build.OutputDir));
  if (!parent) return parent.error();
  base::Result<fs::HeldDir> work = fs::HeldDir::Create(*parent, ".qob-image-steps-");
  if (!work) return work.error();
  // From here on each return, error or not, removes the tree. Declared after parent and work, it
  // is destroyed before them and can still use the parent.
  const RemoveTree remove_work{*parent, work->Name()};
  std::error_code ec;
  const std::string dir = std::filesystem::absolute(work->Path(), ec).string();
  if (ec) return base::Errorf("abs {}: {}", work->Path(), ec.message());

  // Released before the work directory goes (destroyed first).
  base::fs::Flock lock;
  if (!build.StepCacheDir.empty()) {
    // Locks the cache root, the parent of the layers directory. The lock must span the whole loop,
    // because a hit is only a path whose file is read again further down.
    base::Result<fs::Flock> taken = lockStepCache(base::path::Dir(build.StepCacheDir));
    if (!taken) return base::Errorf("image steps: lock the step cache: {}", taken.error());
    lock = std::move(*taken);
  }
  const stepCache cache{build.StepCacheDir};
  recipe::Vars vars = build.Vars;
  // Replaces any build var of the same name, but only in this copy; build.Vars still renders the
  // inputs.
  vars["INPUTS"] = std::string(kInputsMount);

  for (size_t i = 0; i < steps.size(); ++i) {
    // Rendering comes before the key, so a changed var gives a new key only to steps whose
    // rendered text it alters.
    const recipe::ImageStep step = Render(steps[i], p, vars, build.Vars);
    const std::string inputs_dir =
        step.Inputs.empty() ? "" : base::path::Join({dir, fmt::format("inputs-{}", i)});
    StagedInputs staged;
    if (!step.Inputs.empty()) {
      base::Result<StagedInputs> s = stageInputs(ctx, build, step, p, inputs_dir);
      if (!s) return base::Errorf("step {}: {}", step.Name, s.error());
      staged = std::move(*s);
      // Only a warning, and unlike logf it does not depend on Verbose.
      if (staged.bytes > inputsWarnBytes && build.Stderr != nullptr) {
        (void)build.Stderr->Write(fmt::format(
            "warning: step {}: its inputs are {} MB (a package or a pinned download carries that "
            "much better)\n",
            step.Name, staged.bytes / 1048576));
        (void)build.Stderr->Flush();
      }
    }
    // Must be computed after the previous step's add. It depends on the content of the earlier
    // layers, not on their keys: a step that reruns and yields the same bytes leaves the later
    // keys unchanged.
    const std::string key = stepKey(st.keyLayers(), st.cfg->Config, step,
                                    step.Inputs.empty() ? nullptr : &staged.inputs, p, *identity);

    std::string layer_file;
    stepLayer layer;
    // NoCache and other rerun policies skip the lookup only; the layer they produce is still put
    // into the cache below.
    if (step.EffectiveRerun() == "if-changed" && !build.NoCache) {
      if (std::optional<stepCache::Hit> hit = cache.get(key)) {
        // Measures the cached file again instead of relying on its record. An error or a mismatch
        // is not reported: layer_file stays empty and the step runs as on a miss.
        base::Result<stepLayer> measured = checkLayer(hit->path);
        if (measured && *measured == hit->layer) {
          build.logf(fmt::format("-> step {}: cached ({})", step.Name, hit->layer.Digest));
          layer_file = hit->path;
          layer = hit->layer;
        }
      }
    }
    if (layer_file.empty()) {
      build.logf(fmt::format("-> step {}: run {}", step.Name, Joined(step.Run)));
      const std::string step_dir = base::path::Join({dir, fmt::format("step-{}", i)});
      base::Result<std::string> tag = stepLayout(build, step_dir, st, key);
      if (!tag) return base::Errorf("step {}: {}", step.Name, tag.error());
      layer_file = step_dir + ".tar.gz";
      // The layer goes to "step-<i>.tar.gz" beside the step's layout, inside the work directory.
      // MTime is a constant, not the clock, because later keys depend on this layer's bytes.
      const StepRequest request{.Name = step.Name,
                                .LayoutDir = step_dir,
                                .Tag = *tag,
                                .Argv = step.Run,
                                .Env = step.Env,
                                .User = step.User,
                                .Workdir = step.Workdir,
                                .Network = step.Network,
                                .Timeout = step.EffectiveTimeout(),
                                .Memory = step.Memory,
                                .CPUs = step.Cpus,
                                .MTime = base::Time::Unix(0),
                                .InputsDir = inputs_dir,
                                .LayerOut = layer_file,
                                .Stdout = build.Stdout,
                                .Stderr = build.Stderr};
      base::KillPoint("image:step");
      if (base::Error err = build.Steps->RunStep(ctx, request)) {
        return base::Errorf("step {}: {}", step.Name, err);
      }
      // Digest, size and diff ID are measured from the file itself, and before cache.put, so a
      // layer that fails the check never gets into the cache.
      base::Result<stepLayer> measured = checkLayer(layer_file);
      if (!measured) return base::Errorf("step {}: {}", step.Name, measured.error());
      layer = *measured;
      if (base::Error err = cache.put(key, layer_file, layer)) {
        return base::Errorf("step {}: cache: {}", step.Name, err);
      }
    }

    const oci::Descriptor d{
        .media_type = std::string(kMediaTypeLayer), .digest = layer.Digest, .size = layer.Size};
    base::Result<fs::UniqueFd> file = fs::OpenRead(layer_file);
    if (!file) return file.error();
    // A cached layer takes this path too, so its bytes are read into the build's layout. The
    // descriptor file must stay open during the call, since the reader only borrows it.
    if (base::Error err =
            layout(build.LayoutDir).putVerified(FileReader(file->get(), layer_file), d)) {
      return base::Errorf("step {}: {}", step.Name, err);
    }
    // Called once the blob is stored. The callback has to extend the config and layers that st
    // points to, or the next step would boot without this layer.
    add(d, layer.DiffID, fmt::format("qob step {}: {}", step.Name, Joined(step.Run)));
  }
  return {};
}

}  // namespace qob::image
