#pragma once

// The errors of the OCI client that callers test for: sentinels for "not
// found", limits and content verification, and ResponseError, the payload
// of every error made from a registry's (or token service's) unexpected
// HTTP answer, with the status and the OCI error body
// {"errors":[{"code","message","detail"}]} when the server sent one.
// Errors are values; everything here may be used from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/reference/reference.hpp"

namespace qob::base::http {
struct Request;
struct Response;
}  // namespace qob::base::http

namespace qob::oci {

// A manifest, blob, tag or repository that the registry does not have.
inline const base::Error ErrNotFound = base::Sentinel("not found");
// A blob that a manifest names and the registry does not have: the
// manifest is there, so this is no missing package. Such an error also
// wraps ErrNotFound.
inline const base::Error ErrBlobUnknown = base::Sentinel("blob unknown");
// Content larger than the client accepts (manifests and indexes: 4 MiB).
inline const base::Error ErrSizeExceedsLimit = base::Sentinel("size exceeds limit");
// Fetched content that does not match its descriptor.
inline const base::Error ErrSizeExceeded = base::Sentinel("size exceeded");
inline const base::Error ErrUnexpectedEOF = base::Sentinel("unexpected EOF");
inline const base::Error ErrMismatchedDigest = base::Sentinel("mismatched digest");
// A digest that is not "sha256:" followed by 64 lower-case hex digits.
using core::reference::ErrInvalidDigest;
// A token realm that may not receive the registry's credentials (see
// client.hpp).
inline const base::Error ErrInsecureRealm = base::Sentinel("insecure token realm");

// One entry of an OCI error body.
struct ErrorDetail {
  std::string code;     // "MANIFEST_UNKNOWN"
  std::string message;  // "manifest unknown"
  std::string detail;   // the detail member as compact JSON; empty when absent or null
};

// The payload of an error made from an HTTP answer.
struct ResponseError {
  std::string method;               // of the request: "GET"
  std::string url;                  // that answered, after redirects
  int status = 0;                   // 404
  std::vector<ErrorDetail> errors;  // from the body; empty when it held none
};

// An error for an unexpected answer: `GET "url": response status code 404:
// manifest unknown: manifest unknown` (each body error as its code in lower
// case with "_" as blanks, then its message; several joined by "; "), or
// `... response status code 404: Not Found` when the body holds no OCI
// errors.
base::Error NewResponseError(std::string_view method, std::string_view url, int status,
                             std::string_view body);

// NewResponseError for the answer resp to req: the request's method, the
// URL that answered (the request's own when the answer names none), the
// answer's status and body.
base::Error UnexpectedResponse(const base::http::Request& req, const base::http::Response& resp);

// True for a 2xx status.
inline bool IsSuccess(int status) { return status >= 200 && status < 300; }

// The entries of an OCI error body; empty when body is not one. Each text
// (code, message, detail) is one line of at most 1024 bytes
// (core::tui::EnteredLine): controls and line breaks show as U+FFFD.
std::vector<ErrorDetail> ParseErrorBody(std::string_view body);

// The HTTP status of the first ResponseError in err's chain; 0 when none.
int StatusCode(const base::Error& err);

// Authentication failures: the registry or its token service answered 401
// (unauthorised) or 403 (forbidden) somewhere in err's chain.
bool IsUnauthorized(const base::Error& err);
bool IsForbidden(const base::Error& err);
inline bool IsAuthFailure(const base::Error& err) {
  return IsUnauthorized(err) || IsForbidden(err);
}

// Whether the registry lacks what a reference names (a tag, a manifest, a
// repository) rather than a blob below a manifest it has.
inline bool IsReferenceNotFound(const base::Error& err) {
  return base::Is(err, ErrNotFound) && !base::Is(err, ErrBlobUnknown);
}

}  // namespace qob::oci
