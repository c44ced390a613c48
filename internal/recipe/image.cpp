// The image section: the keys only image recipes use, the defaults the image
// builder asks for, and the rules for image recipes and against image keys
// elsewhere.

#include <fmt/format.h>
#include <re2/re2.h>

#include <set>
#include <tuple>

#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"
#include "core/base/url.hpp"
#include "core/reference/reference.hpp"
#include "internal/manifest/url.hpp"
#include "internal/recipe/recipe.hpp"
#include "internal/recipe/rules.hpp"

namespace qob::recipe {

namespace {

constexpr std::string_view kImage = "image";

// The pattern is compiled once, on the first call, and shared afterwards. One leading letter or
// digit plus up to 63 more characters gives the limit of 64.
const RE2& ImageStepNameRE() {
  static const RE2 kRE("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$", RE2::Quiet);
  return kRE;
}

// "512", "512M" and "2G" pass. "0" and "0512M" fail on the leading digit, and "512m" and "512MB"
// fail on the unit.
const RE2& StepMemoryRE() {
  static const RE2 kRE("^[1-9][0-9]*[KMG]?$", RE2::Quiet);
  return kRE;
}

// Upper-case digits are refused, so a digest has a single accepted spelling.
const RE2& Sha256HexRE() {
  static const RE2 kRE("^[0-9a-f]{64}$", RE2::Quiet);
  return kRE;
}

// True when entry has the form NAME=value with a non-empty name.
bool IsNameValue(std::string_view entry) {
  // Only the first "=" matters: "A=" and "A=b=c" pass, "=x" does not.
  const std::size_t eq = entry.find('=');
  return eq != std::string_view::npos && eq > 0;
}

// The rule "%s: source %q must be relative ..." of an input's source.
bool LeavesRecipeDir(std::string_view source) {
  if (base::path::IsAbs(source) || source.find('\\') != std::string_view::npos) return true;
  // Cleaning comes first so that a hidden climb shows at the front: "a/../../x" becomes "../x" and
  // is refused, while "a/../b" becomes "b" and passes. A name such as "..x" is not mistaken for a
  // climb.
  const std::string clean = base::path::Clean(source);
  return clean == ".." || clean.starts_with("../");
}

// The first refused key that an image recipe sets, or "".
std::string_view RefusedImageKey(const Recipe& r) {
  // The order decides which key is reported when several are set; the user sees one at a time.
  if (!r.Files.empty()) return "files";
  if (!r.Entrypoints.empty()) return "entrypoints";
  if (!r.Install.Operations.empty()) return "install";
  if (!r.SharedDirs.empty()) return "shared_dirs";
  if (!r.Depends.empty()) return "depends";
  if (!r.Host.empty()) return "host";
  if (!r.Capabilities.empty()) return "capabilities";
  return {};
}

}  // namespace

// validateNotImage relies on this to notice an image section in other recipe types, so a field
// added to ImageConfig has to be added here too or it would pass there unnoticed.
bool ImageConfig::empty() const {
  return Entrypoint.empty() && Cmd.empty() && Env.empty() && Expose.empty() && Volumes.empty() &&
         Services.empty() && Steps.empty() && Labels.empty() && Workdir.empty() && User.empty() &&
         StopSignal.empty();
}

// An explicit rerun value wins. Otherwise a step with network access runs always, and any other
// step only when something changed.
std::string ImageStep::EffectiveRerun() const {
  if (!Rerun.empty()) return Rerun;
  return Network ? "always" : "if-changed";
}

// An empty, unreadable or non-positive timeout silently gives the default. It is
// validateImageSteps that reports a bad value, so this method needs no error path.
base::Duration ImageStep::EffectiveTimeout() const {
  base::Result<base::Duration> d = base::ParseDuration(Timeout);
  if (d && *d > base::Duration::zero()) return *d;
  return DefaultStepTimeout;
}

bool validInputName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name == "/") return false;
  // The explicit length 3 is needed because the set includes a NUL byte, at which a view made from
  // the plain literal would end.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A name set in the recipe is returned as it is, and validateInput checks it separately. A derived
// name is checked here, and "" means that no usable name exists. The source "vendor/lib/" gives
// "lib", while "." gives "" and so needs an explicit name.
std::string StepInput::EffectiveName() const {
  if (!Name.empty()) return Name;
  std::string derived;
  if (!Source.empty()) {
    derived = base::path::Base(base::path::Clean(Source));
  } else if (!URL.empty()) {
    base::Result<manifest::URL> u = manifest::ParseURL(URL);
    if (!u) return {};
    // ParseURL has checked the path's escapes, so decoding them succeeds.
    base::Result<std::string> path = base::PercentDecode(u->Path, false);
    if (!path) return {};
    // The base is taken after decoding, so an escaped slash separates too: "a%2Fb.tar" decodes to
    // "a/b.tar" and gives "b.tar".
    derived = base::path::Base(*path);
  } else if (!OCI.empty()) {
    base::Result<core::reference::Reference> ref =
        core::reference::ParseReferenceOptionalRegistry(OCI);
    if (!ref) return {};
    // Only the repository part is used, which keeps the tag or digest out of the name:
    // "team/tool:1.2" gives "tool".
    derived = base::path::Base(ref->repository);
  } else {
    return {};
  }
  return validInputName(derived) ? derived : std::string();
}

std::string refTag(std::string_view ref) {
  base::Result<core::reference::Reference> parsed =
      core::reference::ParseReferenceOptionalRegistry(ref);
  // An unreadable reference, a digest and a reference without a tag all give "". Callers that must
  // tell them apart call hasTagOrDigest first.
  if (!parsed || parsed->IsDigest()) return {};
  return parsed->reference;
}

// There are three outcomes: an error for a reference that does not parse, false for a bare name,
// and true when a tag or digest is present.
base::Result<bool> hasTagOrDigest(std::string_view ref) {
  base::Result<core::reference::Reference> parsed =
      core::reference::ParseReferenceOptionalRegistry(ref);
  if (!parsed) return std::unexpected(parsed.error());
  return !parsed->reference.empty();
}

base::Error validateExpose(std::string_view value) {
  const auto fail = [&] {
    return base::Errorf("image expose {}: want port[/tcp|udp|sctp]", base::Quote(value));
  };
  std::string_view port = value;
  std::string_view proto;
  bool has_proto = false;
  if (const std::size_t slash = value.find('/'); slash != std::string_view::npos) {
    port = value.substr(0, slash);
    proto = value.substr(slash + 1);
    // This flag separates "80", which is fine without a protocol, from "80/", whose empty protocol
    // is refused below.
    has_proto = true;
  }
  // A decimal integer with an optional sign, as the usual integer readers
  // take it.
  std::string_view digits = port;
  bool negative = false;
  // std::from_chars does not accept a leading "+", so the sign is removed by hand: "+80" reads as
  // 80. A "-" is remembered, and any negative form is refused, even "-0".
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail();
  long long n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Parsing must use up every character, so "80a" fails on ptr, and a number too large for long
  // long fails on ec. What remains must lie in 1 to 65535.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || negative || n < 1 || n > 65535) {
    return fail();
  }
  if (has_proto && proto != "tcp" && proto != "udp" && proto != "sctp") return fail();
  return {};
}

// Returns the first problem found. The order matters: later checks rely on exactly one origin
// being set, and label goes in front of each message so that the user can find the input.
base::Error validateInput(const StepInput& in, std::string_view label) {
  // Each comparison adds 0 or 1, so the sum is the number of origins set.
  const int set = !in.Source.empty() + !in.URL.empty() + !in.OCI.empty();
  if (set != 1) return base::Errorf("{}: set exactly one of source, url or oci", label);
  if (!in.Source.empty() && LeavesRecipeDir(in.Source)) {
    return base::Errorf("{}: source {} must be relative to the recipe and stay inside it (no ..)",
                        label, base::Quote(in.Source));
  }
  // The two emptiness tests differ exactly when one of the pair is missing, so this covers both a
  // url without a sha256 and a sha256 without a url.
  if (in.SHA256.empty() != in.URL.empty()) {
    return base::Errorf(
        "{}: sha256 belongs to url, and url needs it (the download is checked against it)", label);
  }
  if (!in.SHA256.empty() && !RE2::FullMatch(in.SHA256, Sha256HexRE())) {
    return base::Errorf("{}: sha256 {}: want 64 lowercase hex digits", label,
                        base::Quote(in.SHA256));
  }
  if (!in.Exclude.empty() && in.Source.empty()) {
    return base::Errorf("{}: exclude is for a source directory", label);
  }
  if (!in.Name.empty() && !validInputName(in.Name)) {
    return base::Errorf("{}: name {} must be one plain name", label, base::Quote(in.Name));
  }
  if (!in.OCI.empty()) {
    base::Result<bool> pinned = hasTagOrDigest(in.OCI);
    if (!pinned) return base::Errorf("{}: oci {}: {}", label, base::Quote(in.OCI), pinned.error());
    if (!*pinned) {
      return base::Errorf("{}: oci {} needs an exact version tag or a digest", label,
                          base::Quote(in.OCI));
    }
    // A bare name has been refused above, so an empty tag here means a digest, which passes.
    if (refTag(in.OCI) == "latest") {
      return base::Errorf("{}: oci {} must name an exact version, not \"latest\"", label,
                          base::Quote(in.OCI));
    }
  }
  // EffectiveName also gives "" for a url that does not parse. Without an explicit name such an
  // input is reported here, and the url check below sees it only when a name is set.
  if (in.EffectiveName().empty()) {
    return base::Errorf("{}: give it a name (there is no usable default)", label);
  }
  if (!in.URL.empty()) {
    base::Result<manifest::URL> u = manifest::ParseURL(in.URL);
    if (!u || (u->Scheme != "https" && u->Scheme != "http") || u->Host.empty()) {
      return base::Errorf("{}: url {}: want an https or http URL", label, base::Quote(in.URL));
    }
  }
  for (const std::string& pattern : in.Exclude) {
    std::string_view p = pattern;
    // One leading "!" is not counted as content, so "!" and "! " are refused like an empty
    // pattern.
    if (p.starts_with('!')) p.remove_prefix(1);
    if (base::TrimSpace(p).empty()) {
      return base::Errorf("{}: exclude pattern {} is empty", label, base::Quote(pattern));
    }
  }
  return {};
}

base::Error validateImageSteps(const Recipe& r) {
  // The views point into the step names held by r, which stays unchanged for the whole call.
  std::set<std::string_view> names;
  const std::vector<ImageStep>& steps = r.Image.Steps;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const ImageStep& s = steps[i];
    // An unnamed step is labelled by its index, counted from 0, because the name check right below
    // still needs something to report.
    const std::string label = s.Name.empty() ? fmt::format("image step {}", i)
                                             : fmt::format("image step {}", base::Quote(s.Name));
    if (!RE2::FullMatch(s.Name, ImageStepNameRE())) {
      return base::Errorf("{}: name must be 1-64 letters, digits or ._- (it labels the step)",
                          label);
    }
    // insert reports false for a name already in the set. The label then holds the quoted name,
    // since an empty name has been refused above.
    if (!names.insert(s.Name).second) return base::Errorf("{} is listed twice", label);
    // The emptiness test must come first, as front() on an empty list is undefined.
    if (s.Run.empty() || s.Run.front().empty()) {
      return base::Errorf("{}: run must not be empty", label);
    }
    if (!s.Workdir.empty() && !s.Workdir.starts_with('/')) {
      return base::Errorf("{}: workdir {} must be absolute", label, base::Quote(s.Workdir));
    }
    if (!s.Rerun.empty() && s.Rerun != "always" && s.Rerun != "if-changed") {
      return base::Errorf("{}: rerun {} (want {} or {})", label, base::Quote(s.Rerun), "always",
                          "if-changed");
    }
    if (!s.Memory.empty() && !RE2::FullMatch(s.Memory, StepMemoryRE())) {
      return base::Errorf("{}: memory {} (want a size like 512M or 2G)", label,
                          base::Quote(s.Memory));
    }
    // Zero is accepted; only negative values are refused.
    if (s.Cpus < 0) return base::Errorf("{}: cpus must not be negative", label);
    if (!s.Timeout.empty()) {
      base::Result<base::Duration> d = base::ParseDuration(s.Timeout);
      // "0s" parses but is refused too; EffectiveTimeout would otherwise replace it with the
      // default without a word.
      if (!d || *d <= base::Duration::zero()) {
        return base::Errorf("{}: timeout {} (want a duration like 10m)", label,
                            base::Quote(s.Timeout));
      }
    }
    for (const std::string& entry : s.Env) {
      if (!IsNameValue(entry)) {
        return base::Errorf("{}: env {}: want NAME=value", label, base::Quote(entry));
      }
    }
    // Names must be unique within one step only, and the effective names are compared: the sources
    // "a/x.txt" and "b/x.txt" clash on "x.txt" unless one sets a name. The set owns its strings
    // because EffectiveName returns a new one each time.
    std::set<std::string> input_names;
    for (std::size_t j = 0; j < s.Inputs.size(); ++j) {
      if (auto err = validateInput(s.Inputs[j], fmt::format("{}: input {}", label, j))) return err;
      std::string name = s.Inputs[j].EffectiveName();
      if (input_names.contains(name)) {
        return base::Errorf("{}: two inputs are named {} (set name:)", label, base::Quote(name));
      }
      input_names.insert(std::move(name));
    }
  }
  return {};
}

// Checks run from the identity of the recipe through its platforms, base image and packages to the
// image section, and the first error ends the call. The rules at the end that are not specific to
// images run last.
base::Error validateImage(const Recipe& r) {
  if (auto err = manifest::ValidatePackageName(r.Name)) return err;
  if (auto err = manifest::ValidateVersion(r.Version)) return err;
  if (std::string_view key = RefusedImageKey(r); !key.empty()) {
    return base::Errorf(
        "{} is not supported for type {} (an image is built from packages; see "
        "docs/container-images.md)",
        key, base::Quote(kImage));
  }
  if (r.Platforms.empty()) return base::NewError("an image recipe must declare its platforms");
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
  for (const platform::Platform& p : r.Platforms) {
    // The variant is part of the key, so two platforms that differ only in it are not duplicates.
    if (!seen.emplace(p.OS, p.Arch, p.Variant).second) {
      return base::Errorf("duplicate platform {}", base::Quote(p.String()));
    }
    if (p.OS != "linux") {
      return base::Errorf("platform {}: only linux images are supported", base::Quote(p.String()));
    }
  }
  // An empty base image is accepted. Unlike the package references below, this one may carry the
  // tag "latest", provided it is written out.
  if (const std::string from = r.BaseImage(); !from.empty()) {
    base::Result<bool> pinned = hasTagOrDigest(from);
    if (!pinned) return base::Errorf("from {}: {}", base::Quote(from), pinned.error());
    if (!*pinned) {
      return base::Errorf("from {} needs a tag or digest (a bare name is not silently \"latest\")",
                          base::Quote(from));
    }
  }
  if (r.Packages.empty()) return base::NewError("an image recipe must list at least one package");
  for (std::size_t i = 0; i < r.Packages.size(); ++i) {
    const ImagePackage& pkg = r.Packages[i];
    // The two sides are equal when both are empty or both are set, and either case is an error.
    if (pkg.Recipe.empty() == pkg.Ref.empty()) {
      return base::Errorf("package {}: set exactly one of recipe or ref", i);
    }
    // Only an absolute path is refused here. Unlike a step input, a package recipe may lie outside
    // this recipe's directory, as in "../tool/recipe".
    if (pkg.Recipe.starts_with('/')) {
      return base::Errorf("package {}: recipe {} must be relative to this recipe", i,
                          base::Quote(pkg.Recipe));
    }
    if (!pkg.Ref.empty()) {
      base::Result<bool> pinned = hasTagOrDigest(pkg.Ref);
      if (!pinned) {
        return base::Errorf("package {}: ref {}: {}", i, base::Quote(pkg.Ref), pinned.error());
      }
      if (!*pinned) {
        return base::Errorf("package {}: ref {} needs an exact version tag or a digest", i,
                            base::Quote(pkg.Ref));
      }
      // refTag gives "" for a digest, so a pinned digest passes this test.
      if (refTag(pkg.Ref) == "latest") {
        return base::Errorf("package {}: ref {} must name an exact version, not \"latest\"", i,
                            base::Quote(pkg.Ref));
      }
    }
  }
  const ImageConfig& img = r.Image;
  for (const std::string& entry : img.Env) {
    if (!IsNameValue(entry)) {
      return base::Errorf("image env {}: want NAME=value", base::Quote(entry));
    }
  }
  for (const std::string& port : img.Expose) {
    if (auto err = validateExpose(port)) return err;
  }
  if (!img.Workdir.empty() && !img.Workdir.starts_with('/')) {
    return base::Errorf("image workdir {} must be absolute", base::Quote(img.Workdir));
  }
  // Volumes are only checked for a leading "/"; a path listed twice is not refused.
  for (const std::string& volume : img.Volumes) {
    if (!volume.starts_with('/')) {
      return base::Errorf("image volume {} must be absolute", base::Quote(volume));
    }
  }
  if (auto err = validateImageSteps(r)) return err;
  std::set<std::string_view> services;
  for (const std::string& service : img.Services) {
    if (!manifest::ValidServiceName(service)) {
      return base::Errorf(
          "image service {}: want a service name (1-64 lowercase letters, digits or ._-)",
          base::Quote(service));
    }
    // The form is checked before the duplicate test, so a malformed name listed twice is reported
    // for its form.
    if (!services.insert(service).second) {
      return base::Errorf("image service {} is listed twice", base::Quote(service));
    }
  }
  for (const VarSpec& var : r.Vars) {
    // A recipe variable with one of these names would collide with a value that qob sets itself,
    // so it is refused rather than overridden.
    if (var.Name == "IMAGE_LAYOUT" || var.Name == "INPUTS") {
      return base::Errorf("var {} is set by qob for an image's steps", var.Name);
    }
  }
  if (auto err = validateSteps(r)) return err;
  if (auto err = validateAttestations(r)) return err;
  return validatePlatformEnv(r, "platform_env", r.PlatformEnv);
}

// The counterpart of validateImage for other recipe types: it refuses the keys that only an image
// uses. An image section whose fields are all empty cannot be told from an absent one and passes.
base::Error validateNotImage(const Recipe& r) {
  if (!r.From.empty())
    return base::Errorf("from is only meaningful for type {}", base::Quote(kImage));
  if (!r.Packages.empty()) {
    return base::Errorf("packages is only meaningful for type {}", base::Quote(kImage));
  }
  if (!r.Image.empty()) {
    return base::Errorf("image is only meaningful for type {}", base::Quote(kImage));
  }
  return {};
}

}  // namespace qob::recipe
