#pragma once

// Small URL helpers of the OCI client: the parts of the absolute URLs it
// builds and receives (Location and Link headers, token realms), their
// origins. Query escaping is base::QueryEscape (core/base/url.hpp). Pure
// functions.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qob::oci::url {

struct Parts {
  std::string scheme;     // lower case: "http" or "https"
  std::string authority;  // host with its port when the URL names one, as written
  std::string host;       // lower case, without brackets and port
  std::string port;       // as written; the scheme's default when the URL names none
  std::string rest;       // path, query and fragment; "/" when the URL has none
};

// Splits an absolute http:// or https:// URL. Anything else (another scheme,
// no host, user information in it) fails with "invalid URL %q".
base::Result<Parts> Split(std::string_view url);

// "scheme://host:port" with the default port filled in: two URLs with the
// same origin may share credentials. Empty for a URL that does not split.
std::string Origin(std::string_view url);

// The URL that ref names when it appears in a response to base: absolute
// refs as they are, "//host/..." with base's scheme, "/path" on base's
// origin, and other relative refs beside base's last path segment.
std::string Resolve(std::string_view base, std::string_view ref);

// The target of the rel="next" link among Link header values (the paging
// of tag and catalog listings); empty when there is none.
std::string NextLink(const std::vector<std::string_view>& values);

// The next page of a paged listing (tags, catalog, referrers) that began at
// first_url: the rel="next" link among the Link header values of the answer
// at page_url, resolved against page_url; empty at the end. A link to
// another origin than first_url's fails with "refusing a next page on
// another origin: <url>": a listing stays with the registry it asked.
base::Result<std::string> NextPage(std::string_view first_url, std::string_view page_url,
                                   const std::vector<std::string_view>& links);

}  // namespace qob::oci::url
