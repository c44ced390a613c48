/*
 * Reaches the registry-wide endpoints under one base URL, built from the host and scheme on each
 * call. Construction goes through host validation, so later calls put the host into URLs
 * unchecked. The ping, the catalog and the opening of a repository each obtain the client first
 * and return its error before any request is sent. The catalog then loops over linked pages,
 * handing each to the caller before it looks for the next.
 */
#include "internal/oci/registry.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/url.hpp"
#include "internal/oci/errors.hpp"
#include "internal/oci/reference.hpp"
#include "internal/oci/url.hpp"

namespace qob::oci {
namespace {

namespace http = base::http;

constexpr int64_t kMaxCatalogPageBytes = 4 * 1024 * 1024;

// The pages a catalog listing may have: more end it with an error, so that
// a registry cannot keep a caller paging for ever. A catalog names every
// repository of a registry, so it may have more pages than the listings of
// one repository.
constexpr int kMaxCatalogPages = 1024;
// The names one catalog page may hold: a caller handles a page at a time,
// and a registry that ignores the page size cannot make it hold more.
constexpr std::size_t kMaxCatalogPageNames = 10000;

}  // namespace

Registry::Registry(std::string host) : host_(std::move(host)) {}

base::Result<Registry> Registry::New(std::string_view host) {
  if (base::Error err = ValidateRegistry(host)) return std::unexpected(err);
  return Registry(std::string(host));
}

void Registry::set_client(std::shared_ptr<Client> client) { client_.Set(std::move(client)); }

base::Result<std::shared_ptr<Client>> Registry::client() const { return client_.Get(); }

std::string Registry::BaseURL() const {
  return fmt::format("{}://{}/v2/", plain_http_ ? "http" : "https", host_);
}

base::Error Registry::Ping(const base::Context& ctx) {
  base::Result<std::shared_ptr<Client>> c = client();
  if (!c) return c.error();
  http::Request req{.method = "GET", .url = BaseURL()};
  base::Result<http::Response> resp = (*c)->Do(ctx, req, {}, 64 * 1024);
  if (!resp) return resp.error();
  if (resp->status == 200) return {};
  // The error wraps both ErrNotFound and the full answer, so base::Is matches the sentinel without
  // losing the response detail.
  if (resp->status == 404) {
    return base::NewError(fmt::format("{}: {}", host_, ErrNotFound.message()),
                          {ErrNotFound, UnexpectedResponse(req, *resp)});
  }
  return UnexpectedResponse(req, *resp);
}

base::Error Registry::Catalog(const base::Context& ctx, std::string_view last,
                              const TagsPage& page) {
  base::Result<std::shared_ptr<Client>> c = client();
  if (!c) return c.error();
  std::string query;
  // With a page size of 3 and last "c" the query is n=3&last=c; with size 0 and an empty last it
  // stays empty and the URL gets no question mark.
  if (catalog_page_size_ > 0) query += fmt::format("n={}", catalog_page_size_);
  if (!last.empty()) {
    query += (query.empty() ? "" : "&") + std::string("last=") + base::QueryEscape(last);
  }
  const std::string first_url = BaseURL() + "_catalog" + (query.empty() ? "" : "?" + query);
  std::string next = first_url;
  // pages counts the pages already handed over, and the limit is tested while a next link is
  // pending: a catalog of exactly 1024 pages succeeds, and one that links page 1025 fails without
  // requesting it.
  for (int pages = 0; !next.empty(); ++pages) {
    if (pages == kMaxCatalogPages) {
      return base::NewError(
          fmt::format("catalog of {}: more than {} pages", host_, kMaxCatalogPages));
    }
    http::Request req{.method = "GET", .url = next};
    base::Result<http::Response> resp =
        (*c)->Do(ctx, req, {std::string(kCatalogScope)}, kMaxCatalogPageBytes);
    if (!resp) return resp.error();
    if (resp->status != 200) return UnexpectedResponse(req, *resp);
    base::Result<base::json::Value> doc = base::json::Parse(resp->body);
    if (!doc) return base::Errorf("decode catalog of {}: {}", host_, doc.error());
    if (!doc->is_object()) {
      return base::Errorf("decode catalog of {}: {}", host_,
                          base::json::TypeError(*doc, "Catalog"));
    }
    std::vector<std::string> names;
    if (base::Error err = base::json::Field(*doc, "repositories", names)) {
      return base::Errorf("decode catalog of {}: {}", host_, err);
    }
    // Checked before the callback runs, so an oversized page is not delivered even in part.
    if (names.size() > kMaxCatalogPageNames) {
      return base::NewError(
          fmt::format("catalog of {}: a page of more than {} names", host_, kMaxCatalogPageNames));
    }
    if (base::Error err = page(names)) return err;
    // first_url stays fixed for the whole listing, while the second argument moves on with each
    // page: the URL the response reports, or the request's own when it reports none. An empty
    // result ends the loop.
    base::Result<std::string> following = url::NextPage(
        first_url, resp->url.empty() ? req.url : resp->url, resp->headers.Values("Link"));
    if (!following) return base::Errorf("catalog of {}: {}", host_, following.error());
    next = std::move(*following);
  }
  return {};
}

// The repository receives the scheme and the client pointer as they are now; setting either on the
// registry later does not reach repositories already opened.
base::Result<Repository> Registry::OpenRepository(std::string_view name) const {
  if (base::Error err = ValidateRepository(name)) return std::unexpected(err);
  base::Result<std::shared_ptr<Client>> c = client();
  if (!c) return std::unexpected(c.error());
  Repository repo(Reference{.registry = host_, .repository = std::string(name)});
  repo.set_plain_http(plain_http_);
  repo.set_client(*c);
  return repo;
}

}  // namespace qob::oci
