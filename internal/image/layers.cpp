// Store and state layers and the image settings: the package inputs of one
// platform laid out as a system-scope installation on Linux, one immutable
// store directory per layer and everything that ties them together in one
// state layer on top.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "internal/image/builder.hpp"
#include "internal/install/links.hpp"
#include "internal/store/receipt.hpp"

namespace qob::image {
namespace {

// One claimed path of the state layer: a file (data) or a link (target).
struct entry {
  // Set for a regular file, even when its text is empty; std::nullopt marks the claim as a link,
  // and only then does target count.
  std::optional<std::string> data;
  std::string target;
  std::string owner;  // the package that claimed it
};

using Claims = std::map<std::string, entry>;

// The first claim of a path stays in the map. try_emplace gets a copy of e, so e.owner can still
// be named in the message after a clash.
base::Error claim(Claims& claims, const std::string& path, entry e) {
  auto [it, inserted] = claims.try_emplace(path, e);
  if (!inserted) {
    return base::Errorf("{} and {} both claim {}", it->second.owner, e.owner, path);
  }
  return {};
}

// A package name and version that can become image paths: the manifest's
// identity rules, and "/"-separated name elements that are clean.
base::Error checkIdentity(const manifest::Manifest& m) {
  if (base::Error err = manifest::ValidatePackageName(m.Name)) return err;
  if (base::path::Clean(m.Name) != m.Name) {
    return base::Errorf("invalid package name {}", base::Quote(m.Name));
  }
  return manifest::ValidateVersion(m.Version);
}

std::string jsonFile(const base::json::Value& value) {
  base::Result<std::string> text = base::json::Encode(value);
  return text ? *text + "\n" : std::string();  // plain strings never fail to encode
}

// A reader over fd that reports errors against path.
base::ReadFunc fdReader(int fd, const std::string& path) {
  // The reader copies path but only borrows fd, so the descriptor must stay open for as long as
  // the reader is called. Its 0 at end of file is what ends the loop in layerWriter::file.
  return [fd, path](char* buf, std::size_t size) -> base::Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(base::fs::MakePathError("read", path, errno));
    }
  };
}

// "NAME" of "NAME=value", the whole text without "=".
std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Keeps the order in which keys first appeared; a key already present is dropped and keeps its old
// position.
void addKey(std::vector<std::string>& set, std::string key) {
  if (std::find(set.begin(), set.end(), key) == set.end()) set.push_back(std::move(key));
}

}  // namespace

// Both layers take their paths from here: storeLayer puts the payload below this directory and
// stateLayer points its links into it, so the two must agree.
std::string builder::storeDir(const manifest::Manifest& m) const {
  return store::PackageStoreDir(dataHome, m.Name, m.Version, m.Platform);
}

// Nothing here reads created, which keeps the layer's digest the same from build to build for the
// same package. An early return destroys w, and that removes the unfinished layer file.
base::Result<Layer> builder::storeLayer(const input& in) const {
  if (base::Error err = checkIdentity(in.m)) return std::unexpected(err);
  base::Result<layerWriter> w = staging.newLayer();
  if (!w) return std::unexpected(w.error());
  const std::string dir = storeDir(in.m);
  const std::string manifestPath = in.bundleDir + "/zorvik-package.json";
  base::Result<std::string> manifestBytes = base::fs::ReadFile(manifestPath);
  if (!manifestBytes) return std::unexpected(manifestBytes.error());
  // The manifest goes in byte for byte as the bundle has it, not encoded again from in.m.
  if (base::Error err = w->bytes(dir + "/zorvik-package.json", 0644, *manifestBytes)) {
    return std::unexpected(err);
  }
  // Entries follow the order of the manifest's files, so that order is part of the layer's digest.
  // Each path is validated before it is joined to the bundle directory or the store directory.
  for (const manifest::File& f : in.m.Files) {
    if (base::Error err = manifest::ValidateRelativePath(f.Path)) {
      return std::unexpected(base::Errorf("file {}: {}", base::Quote(f.Path), err));
    }
    const std::string source = in.bundleDir + "/payload/" + f.Path;
    // With O_NOFOLLOW a symbolic link as the last path element fails to open instead of being read
    // through.
    base::Result<base::fs::UniqueFd> fd = base::fs::OpenRead(source, O_NOFOLLOW);
    if (!fd) return std::unexpected(fd.error());
    // No group or other write bit, as the store of an installation has it.
    if (base::Error err = w->file(dir + "/payload/" + f.Path, f.Mode & 0755, f.Size,
                                  fdReader(fd->get(), source))) {
      return std::unexpected(err);
    }
  }
  return w->close();
}

// Works in two passes: first every path of all inputs is claimed and checked, then the layer is
// written. A clash or a bad name therefore ends the build before a layer file is created.
base::Result<Layer> builder::stateLayer(const std::vector<input>& inputs) const {
  Claims claims;
  for (const input& in : inputs) {
    const manifest::Manifest& m = in.m;
    if (base::Error err = checkIdentity(m)) return std::unexpected(err);
    const std::string dir = storeDir(m);
    store::Receipt receipt{.Name = m.Name,
                           .Version = m.Version,
                           .Type = m.Type,
                           .Platform = m.Platform,
                           .Reference = in.reference,
                           .Digest = in.digest,
                           .InstalledAt = created};
    if (m.Type == "pkg") receipt.Entrypoints = m.Entrypoints;
    base::json::Value pointer = base::json::Value::object();
    pointer["version"] = m.Version;
    // The receipt path has no platform in it, so two inputs with the same name and version clash
    // here even if their platforms differ.
    const std::string receiptPath =
        store::ReceiptDir(dataHome, m.Name, m.Version) + "/receipt.json";
    if (base::Error err =
            claim(claims, receiptPath, {jsonFile(store::ToJSON(receipt)), "", m.Name})) {
      return std::unexpected(err);
    }
    // One pointer per package name: versions 1.0 and 2.0 of one package have separate receipts but
    // clash on this path.
    const std::string pointerPath = dataHome + "/profiles/default/" + m.Name + ".json";
    if (base::Error err = claim(claims, pointerPath, {jsonFile(pointer), "", m.Name})) {
      return std::unexpected(err);
    }
    if (m.Type == "pkg") {
      for (const auto& [command, target] : m.Entrypoints) {
        // The explicit length 3 makes the NUL part of the searched set; without it the view would
        // end before that character.
        if (command.empty() || command == "." || command == ".." ||
            command.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
          return std::unexpected(
              base::Errorf("{}: invalid command name {}", m.Name, base::Quote(command)));
        }
        if (base::Error err = manifest::ValidateRelativePath(target)) {
          return std::unexpected(
              base::Errorf("{}: entrypoint {}: {}", m.Name, base::Quote(command), err));
        }
        if (base::Error err = claim(claims, binDir + "/" + command,
                                    {std::nullopt, dir + "/payload/" + target, m.Name})) {
          return std::unexpected(err);
        }
      }
    }
    if (m.Type == "pkg" || m.Type == "generic") {
      const std::vector<std::string> shared = install::EffectiveSharedDirs(m.SharedDirs);
      for (const manifest::File& f : m.Files) {
        // Only the first path element decides: "share/doc/README" is looked up as "share". A file
        // directly in the payload root, even one named "share", has no such element and gets no
        // link.
        const std::size_t slash = f.Path.find('/');
        if (slash == std::string::npos) continue;
        if (std::find(shared.begin(), shared.end(), f.Path.substr(0, slash)) == shared.end()) {
          continue;
        }
        if (base::Error err = claim(claims, dataHome + "/" + f.Path,
                                    {std::nullopt, dir + "/payload/" + f.Path, m.Name})) {
          return std::unexpected(err);
        }
      }
    }
  }

  // A file or link where another claim needs a directory is a clash too.
  for (const auto& [path, e] : claims) {
    // Searching from path + "/" matters because other names can sort in between: "share/x-y" comes
    // after "share/x" but before "share/x/y", as "-" is a smaller byte than "/". Looking only at
    // the next claim would miss that clash.
    auto below = claims.lower_bound(path + "/");
    if (below != claims.end() && below->first.starts_with(path + "/")) {
      return std::unexpected(
          base::Errorf("{} and {} both claim {}", e.owner, below->second.owner, path));
    }
  }

  base::Result<layerWriter> w = staging.newLayer();
  if (!w) return std::unexpected(w.error());
  for (const auto& [path, e] : claims) {  // a map: byte order of the paths
    base::Error err = e.data ? w->bytes(path, 0644, *e.data) : w->symlink(path, e.target);
    if (err) return std::unexpected(err);
  }
  return w->close();
}

// Settings the recipe leaves empty keep the base image's values. Templates are rendered for
// platform p with the builder's vars.
base::Error builder::applyConfig(ociclient::ContainerConfig& config, const Platform& p) const {
  const recipe::ImageConfig& image = imageRecipe.Image;
  auto render = [&](std::string_view v) { return recipe::RenderTemplate(v, p, vars); };
  auto renderAll = [&](const std::vector<std::string>& values) {
    std::vector<std::string> out;
    for (const std::string& v : values) out.push_back(render(v));
    return out;
  };
  // This must run before Cmd is set below, or the reset would also drop the command the recipe
  // gives.
  if (!image.Entrypoint.empty()) {
    config.Entrypoint = renderAll(image.Entrypoint);
    config.Cmd.reset();  // the base image's command does not fit a new entry point
  }
  if (!image.Cmd.empty()) config.Cmd = renderAll(image.Cmd);
  for (const std::string& e : renderAll(image.Env)) {
    // The "=" in the prefix keeps PATH from matching PATHEXT=x. Old values are erased and the new
    // one is appended, so of two recipe entries for the same name the later one stays.
    const std::string prefix = std::string(envName(e)) + "=";
    std::erase_if(config.Env, [&](const std::string& old) { return old.starts_with(prefix); });
    config.Env.push_back(e);
  }
  if (!image.Workdir.empty()) config.WorkingDir = render(image.Workdir);
  if (!image.User.empty()) config.User = render(image.User);
  // Copied as written, without rendering; the same goes for the ports and the label keys below.
  if (!image.StopSignal.empty()) config.StopSignal = image.StopSignal;
  for (const std::string& port : image.Expose) {
    // A port without a protocol counts as TCP, so "80" and "80/tcp" become one key, while "53/udp"
    // stays as it is.
    addKey(config.ExposedPorts, port.find('/') == std::string::npos ? port + "/tcp" : port);
  }
  for (const std::string& v : image.Volumes) addKey(config.Volumes, render(v));
  for (const auto& [key, value] : image.Labels) config.Labels[key] = render(value);
  return {};
}

}  // namespace qob::image
