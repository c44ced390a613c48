#include "internal/pkgops/registry.hpp"

#include <algorithm>
#include <map>

#include "internal/oci/descriptor.hpp"
#include "internal/oci/repository.hpp"
#include "internal/ociclient/push.hpp"

namespace qob::pkgops {

namespace {

std::string Annotation(const std::map<std::string, std::string>& annotations,
                       std::string_view key) {
  auto it = annotations.find(std::string(key));
  return it == annotations.end() ? std::string() : it->second;
}

void SetIdentity(TagDetails& d, const std::map<std::string, std::string>& annotations) {
  d.Name = Annotation(annotations, "dev.zorvik.name");
  d.Version = Annotation(annotations, "dev.zorvik.version");
}

}  // namespace

base::Result<TagDetails> OCIRegistry::Describe(const base::Context& ctx,
                                               const std::string& repository,
                                               const std::string& tag) const {
  base::Result<oci::Repository> repo = ociclient::NewRepositoryRef(repository, Credential);
  if (!repo) return std::unexpected(repo.error());
  base::Result<oci::Repository::Fetched> fetched = repo->FetchReference(ctx, tag);
  if (!fetched) {
    return std::unexpected(base::Errorf("fetch {}:{}: {}", repository, tag, fetched.error()));
  }
  TagDetails d{.Digest = fetched->descriptor.digest};
  if (oci::IsIndexMediaType(fetched->descriptor.media_type)) {
    base::Result<oci::Index> index = oci::DecodeIndex(fetched->content);
    if (!index) return std::unexpected(base::Errorf("parse index: {}", index.error()));
    d.MediaType = "index";
    for (const oci::Descriptor& entry : index->manifests) {
      if (!entry.platform || entry.platform->os == "unknown") continue;
      std::string text = entry.platform->os + "/" + entry.platform->architecture;
      if (!entry.platform->variant.empty()) text += "/" + entry.platform->variant;
      d.Platforms.push_back(std::move(text));
    }
    SetIdentity(d, index->annotations);
    return d;
  }
  base::Result<oci::Manifest> m = oci::DecodeManifest(fetched->content);
  if (!m) return std::unexpected(base::Errorf("parse manifest: {}", m.error()));
  d.MediaType = "manifest";
  SetIdentity(d, m->annotations);
  if (std::string p = Annotation(m->annotations, ociclient::kAnnotationPlatform); !p.empty()) {
    d.Platforms.push_back(std::move(p));
  }
  return d;
}

base::Result<std::vector<std::string>> OCIRegistry::ListTags(const base::Context& ctx,
                                                             const std::string& repository) const {
  base::Result<oci::Repository> repo = ociclient::NewRepositoryRef(repository, Credential);
  if (!repo) return std::unexpected(repo.error());
  std::vector<std::string> tags;
  base::Error err = repo->Tags(ctx, "", [&](const std::vector<std::string>& page) {
    tags.insert(tags.end(), page.begin(), page.end());
    return base::Error();
  });
  if (err) return std::unexpected(err);
  std::ranges::sort(tags);
  return tags;
}

}  // namespace qob::pkgops
