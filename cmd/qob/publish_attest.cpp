// Attestations of push, release and publish: read and checked before the
// upload, attached to the pushed digest after signing and tagging.

#include "cmd/qob/publish_attest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <variant>

#include "cmd/qob/build_defaults.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/publish.hpp"
#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "internal/attest/image.hpp"
#include "internal/attest/types.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/services.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/ociclient/layout.hpp"

namespace qob::cmd::qob {
namespace {

constexpr std::string_view kManifestFile = "zorvik-package.json";

// The subject of the dry check: the real digest is unknown before the push.
constexpr std::string_view kCheckDigest =
    "sha256:0000000000000000000000000000000000000000000000000000000000000000";

// Reads fd to its end, refusing more than limit bytes.
base::Result<std::string> readAtMost(int fd, const std::string& name, std::size_t limit) {
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::fs::MakePathError("read", name, errno));
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    // Checking after each chunk bounds the memory used: data exceeds limit by at most one 64 KiB
    // buffer before it is refused. Content of exactly limit bytes passes.
    if (data.size() > limit) {
      return std::unexpected(cliutil::Codedf(
          cliutil::Kind::kUsage, "read {}: the attestation is larger than {} bytes", name, limit));
    }
  }
}

// Builds a statement from content for a placeholder subject. A whole
// statement names the real subject, unknown before the push: its subject
// check is passed over, but its predicate type must still be uri.
base::Error dryCheck(std::string_view content, const std::string& uri) {
  base::Result<attest::BuiltStatement> built =
      attest::BuildStatement(content, "check", kCheckDigest, uri);
  if (built) return {};
  // Only the subject mismatch is passed over, since it is expected with the placeholder digest;
  // any other build error is final.
  if (!base::Is(built.error(), attest::ErrSubjectNotIncluded)) return built.error();
  base::Result<attest::Statement> whole = attest::ParseStatement(content);
  if (!whole) return whole.error();
  if (whole->PredicateType != uri) {
    return base::Errorf("the statement's predicate type is {}, not {}", whole->PredicateType, uri);
  }
  return {};
}

// One attestation still to be read, from the recipe or from an --attest flag, so that prepare can
// treat both alike.
struct item {
  recipe::AttestationSpec spec;
  std::string dir;  // against which a relative file is read; empty: the working directory
  // Names the origin in error messages, such as "recipe attestation 0" or "--attest TYPE=FILE".
  std::string source;
};

// Resolves the type, reads the file, checks the content and parses the platform, stopping at the
// first error. The content is kept in the result, so attaching does not read the file again.
// Errors do not name the source; prepareAttestations puts it in front.
base::Result<pendingAttestation> prepare(const item& it) {
  base::Result<std::string> uri = attest::PredicateTypeURI(it.spec.Type);
  if (!uri) return std::unexpected(uri.error());
  std::string path = it.spec.File;
  // With dir "pkg", "sbom.json" is read as "pkg/sbom.json", while "/tmp/sbom.json" stays as it is.
  // A flag has no dir, so its "-" reaches readAttestationContent unchanged and means standard
  // input.
  if (!it.dir.empty() && !path.starts_with("/")) path = base::path::Join({it.dir, path});
  base::Result<std::string> content = readAttestationContent(path);
  if (!content) return std::unexpected(content.error());
  if (base::Error err = dryCheck(*content, *uri)) return std::unexpected(err);
  pendingAttestation p{.predicateType = *uri, .content = std::move(*content), .source = it.source};
  // Without a platform in the spec, p.platform stays unset, and checkAttestationPlatforms passes
  // the attestation over.
  if (!it.spec.Platform.empty()) {
    base::Result<platform::Platform> plat = platform::Parse(it.spec.Platform);
    if (!plat) return std::unexpected(plat.error());
    p.platform = *plat;
  }
  return p;
}

// The platforms a publish directory holds, and whether it is one bundle.
struct BuiltPlatforms {
  std::vector<platform::Platform> platforms;
  // True only for a directory with its own readable manifest. The list can still be empty then,
  // when that manifest names no platform.
  bool single = false;
};

// The platform of dir's own bundle manifest (none when it names no os or
// architecture); an error when dir holds no readable manifest.
base::Result<std::optional<platform::Platform>> bundlePlatform(const std::string& dir) {
  base::Result<manifest::Manifest> m = manifest::Read(base::path::Join({dir, kManifestFile}));
  if (!m) return std::unexpected(m.error());
  // Either os or architecture is enough. A manifest with neither is still a success with no value,
  // which callers tell apart from an unreadable manifest.
  if (m->Platform && (!m->Platform->OS.empty() || !m->Platform->Arch.empty())) return m->Platform;
  return std::nullopt;
}

// Tries three shapes in order: an image layout, a directory that is itself a bundle, and a
// directory with one bundle per subdirectory.
base::Result<BuiltPlatforms> builtPlatforms(const std::string& dir) {
  BuiltPlatforms out;
  if (ociclient::IsLayout(dir)) {
    base::Result<std::vector<ociclient::Variant>> variants = ociclient::LayoutPlatforms(dir);
    if (!variants) return std::unexpected(variants.error());
    for (const ociclient::Variant& v : *variants) {
      // Variants without a platform are left out. single stays false here, even for a layout with
      // one variant.
      if (v.Platform) out.platforms.push_back(*v.Platform);
    }
    return out;
  }
  // An error here is not returned: it means that dir is not a bundle itself, and the search goes
  // on in its subdirectories.
  if (base::Result<std::optional<platform::Platform>> own = bundlePlatform(dir)) {
    out.single = true;
    if (*own) out.platforms.push_back(**own);
    return out;
  }
  base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir);
  if (!entries) return std::unexpected(entries.error());
  for (const base::fs::DirEntry& e : *entries) {
    if (!e.IsDir()) continue;
    base::Result<std::optional<platform::Platform>> p =
        bundlePlatform(base::path::Join({dir, e.name}));
    // Subdirectories without a readable manifest, or whose manifest names no platform, are skipped
    // rather than failing the whole directory.
    if (p && *p) out.platforms.push_back(**p);
  }
  return out;
}

// Whether an attestation's platform names the pushed platform p: os and
// architecture equal, and the variant when both give one.
bool samePlatform(const platform::Platform& want, const platform::Platform& p) {
  // linux/arm64 matches linux/arm64/v8 because one side gives no variant, but linux/arm/v6 does
  // not match linux/arm/v7.
  return want.OS == p.OS && want.Arch == p.Arch &&
         (want.Variant.empty() || p.Variant.empty() || want.Variant == p.Variant);
}

// Attaches every pending attestation to pinned (repository@digest).
base::Error attachAttestations(const base::Context& ctx, const std::string& pinned,
                               const std::vector<pendingAttestation>& pending, bool no_sign) {
  // Returning early also avoids the key lookup, which can create a key.
  if (pending.empty()) return {};
  std::optional<trust::KeyPair> key;
  if (!no_sign) {
    std::variant<AutoSignKey, autoSignKeyError> found = autoSignKey(ctx, pinned);
    if (auto* failed = std::get_if<autoSignKeyError>(&found)) {
      // A fatal key error stops before anything is attached. Any other leaves key empty, so every
      // attestation is added unsigned after a single warning.
      if (failed->fatal) return failed->err;
      Warn(fmt::format("attestations attached unsigned ({})", failed->err));
    } else {
      key = std::get<AutoSignKey>(found).pair;
    }
  }
  // The first failure ends the loop; attestations added before it have already been attached and
  // printed.
  for (const pendingAttestation& p : pending) {
    base::Result<attest::Image> image = attest::Open(ctx, pinned, p.platform, nullptr);
    if (!image) return base::Errorf("{}: {}", p.source, image.error());
    base::Result<attest::Attestation> row =
        image->Add(ctx, {.Content = p.content, .PredicateType = p.predicateType, .Key = key});
    if (!row) return base::Errorf("{}: {}", p.source, row.error());
    PrintLine(fmt::format("attached {} attestation {}{}, {}",
                          attest::ShortPredicateType(p.predicateType), row->Digest,
                          p.platform ? " (" + p.platform->String() + ")" : "",
                          row->Signed ? "signed" : "unsigned"));
  }
  return {};
}

}  // namespace

base::Result<std::string> readAttestationContent(const std::string& path) {
  const std::size_t limit = static_cast<std::size_t>(attest::kMaxPayloadBytes);
  if (path == "-") return readAtMost(STDIN_FILENO, "/dev/stdin", limit);
  // fd owns the descriptor, so it has to live until readAtMost has returned.
  base::Result<base::fs::UniqueFd> fd = base::fs::OpenRead(path);
  if (!fd) return std::unexpected(fd.error());
  return readAtMost(fd->get(), path, limit);
}

base::Result<recipe::AttestationSpec> parseAttestFlag(const std::string& value) {
  // The first "=" separates type and file, so later ones belong to the file name: "a=b=c" gives
  // type "a" and file "b=c". An empty type or file is refused.
  std::size_t eq = value.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
    return std::unexpected(
        base::Errorf("--attest {}: want TYPE=FILE[,platform=os/arch]", base::Quote(value)));
  }
  recipe::AttestationSpec spec{.Type = value.substr(0, eq), .File = value.substr(eq + 1)};
  constexpr std::string_view kPlatform = ",platform=";
  // "sbom=x.json,platform=linux/arm64" gives the file "x.json" and the platform "linux/arm64". The
  // search runs from the end, so only the last ",platform=" counts. The platform text is not
  // checked here; prepare parses it.
  if (std::size_t at = spec.File.rfind(kPlatform); at != std::string::npos) {
    spec.Platform = spec.File.substr(at + kPlatform.size());
    spec.File.resize(at);
  }
  return spec;
}

base::Result<std::vector<pendingAttestation>> prepareAttestations(
    const std::vector<recipe::AttestationSpec>& specs, const std::string& dir,
    const std::vector<std::string>& values) {
  // Recipe entries come before flags, and this order carries through to attaching.
  std::vector<item> items;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    // i counts the specs passed in, which publishAttestations has already expanded: an entry
    // expanded for two platforms takes the numbers 0 and 1.
    items.push_back({specs[i], dir, fmt::format("recipe attestation {}", i)});
  }
  for (const std::string& value : values) {
    // All flags are parsed before the first file is read, so a malformed flag fails early.
    base::Result<recipe::AttestationSpec> spec = parseAttestFlag(value);
    if (!spec) return std::unexpected(cliutil::Coded(cliutil::Kind::kUsage, spec.error()));
    items.push_back({*spec, "", "--attest " + value});
  }
  std::vector<pendingAttestation> pending;
  for (const item& it : items) {
    base::Result<pendingAttestation> p = prepare(it);
    if (!p) {
      // Whatever went wrong in prepare, the caller gets a usage error; only the message of the
      // inner error is carried over.
      return std::unexpected(
          cliutil::Codedf(cliutil::Kind::kUsage, "{}: {}", it.source, p.error().message()));
    }
    pending.push_back(std::move(*p));
  }
  return pending;
}

base::Result<std::vector<pendingAttestation>> publishAttestations(
    const RecipeLoader& loader, const std::string& recipe_file,
    const std::vector<std::string>& values, const std::string& build_dir) {
  base::Result<recipe::Recipe> r = loader();
  // A recipe that does not load counts as one without attestations. The flags are still prepared,
  // and build_dir is not looked at.
  if (!r || r->Attestations.empty()) return prepareAttestations({}, "", values);
  std::string recipe_path = recipe_file;
  // The path is needed only for its directory, against which the recipe's relative files are
  // resolved.
  if (recipe_path.empty()) {
    base::Result<std::string> found = defaultRecipePath();
    if (!found) return std::unexpected(found.error());
    recipe_path = *found;
  }
  base::Result<BuiltPlatforms> built = builtPlatforms(build_dir);
  if (!built) return std::unexpected(built.error());

  std::vector<recipe::AttestationSpec> expanded;
  for (std::size_t i = 0; i < r->Attestations.size(); ++i) {
    const recipe::AttestationSpec& spec = r->Attestations[i];
    if (!spec.PerPlatform()) {
      expanded.push_back(spec);
      continue;
    }
    // Without this check the loop below would run zero times and the attestation would be dropped
    // without a word.
    if (built->platforms.empty()) {
      return std::unexpected(cliutil::Codedf(
          cliutil::Kind::kUsage,
          "recipe attestation {} ({}) is per platform, but {} was built for no particular "
          "platform",
          i, spec.File, build_dir));
    }
    for (const platform::Platform& p : built->platforms) {
      recipe::AttestationSpec copy = spec;
      // The file name is rendered for each platform, so every build can have an attestation file
      // of its own.
      copy.File = recipe::RenderTemplate(spec.File, p, {});
      // For a single bundle no platform is filled in, because checkAttestationPlatforms refuses
      // one when the push has no platform variants.
      if (!built->single) copy.Platform = p.String();
      expanded.push_back(std::move(copy));
    }
  }
  return prepareAttestations(expanded, base::path::Dir(recipe_path), values);
}

// variants is unset for a push without variants. Every platform named by an attestation has to
// match a pushed one; attestations without a platform always pass.
base::Error checkAttestationPlatforms(
    const std::vector<pendingAttestation>& pending,
    const std::optional<std::vector<ociclient::Variant>>& variants) {
  std::vector<platform::Platform> pushed;
  if (variants) {
    for (const ociclient::Variant& v : *variants) {
      if (v.Platform) pushed.push_back(*v.Platform);
    }
  }
  for (const pendingAttestation& p : pending) {
    if (!p.platform) continue;
    // This also covers variants that are given but carry no platform.
    if (pushed.empty()) {
      return cliutil::Codedf(cliutil::Kind::kUsage,
                             "{}: platform {} given, but this is a single-platform push", p.source,
                             p.platform->String());
    }
    bool found = std::ranges::any_of(
        pushed, [&](const platform::Platform& v) { return samePlatform(*p.platform, v); });
    if (!found) {
      return cliutil::Codedf(cliutil::Kind::kUsage,
                             "{}: platform {} is not among the released platforms ({})", p.source,
                             p.platform->String(), platform::FormatList(pushed));
    }
  }
  return {};
}

base::Error signTagAttest(const base::Context& ctx, const std::string& ref,
                          const std::string& digest, bool no_sign,
                          const std::vector<std::string>& tags,
                          const std::vector<pendingAttestation>& pending) {
  // If signing or tagging returns an error, nothing is attached.
  if (base::Error err = signAndTag(ctx, ref, digest, no_sign, tags)) return err;
  // Attestations are added by digest, not by tag, so a tag that moves in the meantime cannot
  // redirect them to another upload.
  base::Result<std::string> pinned = install::PinnedReference(ref, digest);
  if (!pinned) return pinned.error();
  return attachAttestations(ctx, *pinned, pending, no_sign);
}

}  // namespace qob::cmd::qob
