/*
 * Answers tag questions by passing them to the registry client with the stored credential. That
 * credential is const and the only state here, so calls made at once from several threads merely
 * read it.
 */
#include "internal/pkgops/registry.hpp"

#include "internal/ociclient/tags.hpp"

namespace qob::pkgops {

base::Result<TagDetails> OCIRegistry::Describe(const base::Context& ctx,
                                               const std::string& repository,
                                               const std::string& tag) const {
  return ociclient::Describe(ctx, repository, tag, Credential);
}

base::Result<std::vector<std::string>> OCIRegistry::ListTags(const base::Context& ctx,
                                                             const std::string& repository) const {
  return ociclient::ListTags(ctx, repository, Credential);
}

}  // namespace qob::pkgops
