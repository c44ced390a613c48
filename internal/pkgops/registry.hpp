#pragma once

// How package operations ask a registry about tags: the Registry seam, with
// the description of one tag (what it names, its platforms, the package
// identity it carries) and the listing of a repository's tags. OCIRegistry
// is the real one over the registry client; tests put scripted ones in its
// place. Implementations may be called from several threads at once.

#include <memory>
#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/ociclient/describe.hpp"

namespace qob::pkgops {

// What package operations read of one tag: its digest, kind ("index" or
// "manifest"), platforms and the package identity it carries.
using TagDetails = ociclient::TagDetails;

class Registry {
 public:
  virtual ~Registry() = default;
  // The details of tag (a tag or a digest) in repository
  // (registry/repository). A missing tag or repository wraps the registry
  // client's not-found condition.
  virtual base::Result<TagDetails> Describe(const base::Context& ctx, const std::string& repository,
                                            const std::string& tag) const = 0;
  // Every tag of repository, sorted as text.
  virtual base::Result<std::vector<std::string>> ListTags(const base::Context& ctx,
                                                          const std::string& repository) const = 0;
};

// The registry client: ociclient::Describe and ociclient::ListTags.
class OCIRegistry : public Registry {
 public:
  // credential null: the registry client's own credential lookup.
  explicit OCIRegistry(ociclient::CredentialFunc credential = nullptr)
      : Credential(std::move(credential)) {}

  base::Result<TagDetails> Describe(const base::Context& ctx, const std::string& repository,
                                    const std::string& tag) const override;
  base::Result<std::vector<std::string>> ListTags(const base::Context& ctx,
                                                  const std::string& repository) const override;

  const ociclient::CredentialFunc Credential;
};

}  // namespace qob::pkgops
