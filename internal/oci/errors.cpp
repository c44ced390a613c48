#include "internal/oci/errors.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/base/http.hpp"
#include "core/base/json.hpp"
#include "core/base/quote.hpp"
#include "core/tui/sanitize.hpp"
#include "internal/oci/refused.hpp"
#include "internal/oci/url.hpp"

namespace qob::oci {
namespace {

// The most bytes kept of each text of an error body.
constexpr std::size_t kMaxErrorText = 1024;

// "MANIFEST_UNKNOWN" -> "manifest unknown".
std::string CodeText(std::string_view code) {
  std::string out(code);
  for (char& c : out) {
    if (c == '_') c = ' ';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What marks a refusal made by RefusedCredentials: the registry it names.
struct RefusalMark {
  std::string registry;
};

// The text of a refusal before the registry's answer.
std::string RefusalPrefix(std::string_view registry) {
  return fmt::format("{} refused the credentials (run \"qob login {}\"): ", registry, registry);
}

// The host and port of url; url itself when it does not split.
std::string Authority(std::string_view url) {
  base::Result<url::Parts> parts = url::Split(url);
  return parts ? parts->authority : std::string(url);
}

}  // namespace

base::Error UnexpectedResponse(const base::http::Request& req, const base::http::Response& resp) {
  base::Error answer =
      NewResponseError(req.method, resp.url.empty() ? req.url : resp.url, resp.status, resp.body);
  // A redirect's target holds none of the credentials: the request's host
  // is the registry that refused them.
  return resp.status == 401 ? RefusedCredentials(Authority(req.url), answer) : answer;
}

base::Error RefusedCredentials(std::string_view registry, const base::Error& answer) {
  // The raw answer alone leaves the user guessing what to do.
  return base::WithPayload(RefusalPrefix(registry) + answer.message(),
                           RefusalMark{std::string(registry)}, {answer});
}

std::optional<std::string> RefusedAnswer(const base::Error& err) {
  const RefusalMark* mark = base::As<RefusalMark>(err);
  if (mark == nullptr) return std::nullopt;
  // The text of err itself, not of the refusal it wraps: a client that
  // took secrets out of the text wraps the refusal under the cleaned one.
  const std::string prefix = RefusalPrefix(mark->registry);
  if (!err.message().starts_with(prefix)) return std::nullopt;
  return err.message().substr(prefix.size());
}

std::vector<ErrorDetail> ParseErrorBody(std::string_view body) {
  std::vector<ErrorDetail> out;
  base::Result<base::json::Value> doc = base::json::Parse(body);
  if (!doc || !doc->is_object()) return out;
  const base::json::Value* errors = base::json::Member(*doc, "errors");
  if (errors == nullptr || !errors->is_array()) return out;
  for (const base::json::Value& e : *errors) {
    if (!e.is_object()) continue;
    ErrorDetail d;
    // The registry's texts become one line each, within a cap, here where
    // they enter: they end up in error lines on terminals and in logs.
    if (const base::json::Value* v = base::json::Member(e, "code"); v && v->is_string()) {
      d.code = core::tui::EnteredLine(v->get<std::string>(), kMaxErrorText);
    }
    if (const base::json::Value* v = base::json::Member(e, "message"); v && v->is_string()) {
      d.message = core::tui::EnteredLine(v->get<std::string>(), kMaxErrorText);
    }
    if (const base::json::Value* v = base::json::Member(e, "detail"); v && !v->is_null()) {
      base::Result<std::string> text = base::json::Encode(*v, {.indent = false});
      if (text) d.detail = core::tui::EnteredLine(*text, kMaxErrorText);
    }
    out.push_back(std::move(d));
  }
  return out;
}

base::Error NewResponseError(std::string_view method, std::string_view url, int status,
                             std::string_view body) {
  ResponseError payload{std::string(method), std::string(url), status, ParseErrorBody(body)};
  std::string text;
  for (const ErrorDetail& d : payload.errors) {
    if (!text.empty()) text += "; ";
    std::string part = CodeText(d.code);
    if (!d.message.empty()) part += part.empty() ? d.message : ": " + d.message;
    text += part;
  }
  if (text.empty()) text = std::string(base::http::StatusText(status));
  std::string message =
      fmt::format("{} {}: response status code {}", method, base::Quote(url), status);
  if (!text.empty()) message += ": " + text;
  return base::WithPayload(std::move(message), std::move(payload));
}

int StatusCode(const base::Error& err) {
  const ResponseError* r = base::As<ResponseError>(err);
  return r != nullptr ? r->status : 0;
}

bool IsUnauthorized(const base::Error& err) { return StatusCode(err) == 401; }
bool IsForbidden(const base::Error& err) { return StatusCode(err) == 403; }

}  // namespace qob::oci
