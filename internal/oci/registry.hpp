#pragma once

// The registry-level client: a whole registry, for the ping of its API root
// and the paged catalog of its repositories, and for opening repositories
// of it that share its client. The caller decides plain HTTP (the default
// is HTTPS). A Registry is a cheap handle; copies share the client.
// Configure it before use; its calls may then run from several threads.

#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/oci/client.hpp"
#include "internal/oci/repository.hpp"

namespace qob::oci {

class Registry {
 public:
  // host is a registry host with an optional port; anything else fails
  // with an error wrapping ErrInvalidReference.
  static base::Result<Registry> New(std::string_view host);

  const std::string& host() const { return host_; }
  void set_plain_http(bool plain_http) { plain_http_ = plain_http; }
  bool plain_http() const { return plain_http_; }
  // As for Repository: an anonymous default client when none is set.
  void set_client(std::shared_ptr<Client> client);
  base::Result<std::shared_ptr<Client>> client() const;
  // The n= of catalog listings (kListingPageSize unless set); 0 leaves the
  // page size to the registry.
  void set_catalog_page_size(int n) { catalog_page_size_ = n; }

  // GET /v2/: success on 200, an error wrapping ErrNotFound on 404, the
  // registry's answer as a ResponseError otherwise (401 and 403 included).
  base::Error Ping(const base::Context& ctx);

  // The repository names, page by page (following Link headers), starting
  // after last when it is not empty. Bounded: at most 1024 pages of at most
  // 4 MiB and 10,000 names each, and next links only on the registry's own
  // origin ("catalog of <host>: more than 1024 pages", "... a page of more
  // than 10000 names", "... refusing a next page on another origin: <url>").
  // Every other failure is returned as it is.
  base::Error Catalog(const base::Context& ctx, std::string_view last, const TagsPage& page);

  // A repository of this registry with the same client and scheme.
  base::Result<Repository> OpenRepository(std::string_view name) const;

 private:
  explicit Registry(std::string host);
  std::string BaseURL() const;  // "scheme://host/v2/"

  std::string host_;
  bool plain_http_ = false;
  int catalog_page_size_ = kListingPageSize;
  SharedClient client_;
};

}  // namespace qob::oci
