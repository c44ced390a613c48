#include "internal/serve/answers.hpp"

#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"
#include "internal/serve/kinds.hpp"

namespace qob::serve {
namespace {

// A copy of value with the members of every object sorted by key.
base::json::Value Sorted(const base::json::Value& value) {
  if (value.is_array()) {
    base::json::Value out = base::json::Value::array();
    for (const base::json::Value& v : value) out.push_back(Sorted(v));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  base::json::Value out = base::json::Value::object();
  for (const std::string& k : keys) out[k] = Sorted(value.at(k));
  return out;
}

}  // namespace

base::Error KnownFields(const base::json::Value& body,
                        const std::vector<std::string_view>& fields) {
  if (!body.is_object()) return base::json::TypeError(body, "request");
  for (const auto& [key, value] : body.items()) {
    bool known = std::any_of(fields.begin(), fields.end(), [&key](std::string_view f) {
      return f == key || base::EqualFold(f, key);
    });
    if (!known) return base::Errorf("json: unknown field {}", base::Quote(key));
  }
  return {};
}

bool readJSON(httplib::Response& res, const httplib::Request& req,
              const std::vector<std::string_view>& fields,
              const std::function<base::Error(const base::json::Value&)>& decode) {
  if (!req.get_header_value("Content-Type").starts_with("application/json")) {
    writeErrorKind(res, 415, "invalid", "Content-Type must be application/json");
    return false;
  }
  // One JSON value from the first maxBody bytes; what follows it is
  // ignored, and a value cut by the limit is a decoding failure. Every
  // field is found without regard to letter case, so a member named twice
  // in any case is refused: the check of a field and its use could
  // otherwise read different ones.
  base::Result<base::json::Value> parsed = base::json::Parse(
      std::string_view(req.body).substr(0, maxBody), {.unique = true, .whole = false});
  base::json::Value body;
  base::Error err;
  if (parsed) {
    body = std::move(*parsed);
  } else {
    err = parsed.error();
  }
  if (!err) err = KnownFields(body, fields);
  if (!err) err = decode(body);
  if (err) {
    writeErrorKind(res, 400, "invalid", "invalid request body: " + err.message());
    return false;
  }
  return true;
}

std::string answerText(const base::json::Value& value) {
  auto text = base::json::Encode(Sorted(value), {.escape_html = true, .indent = false});
  return text ? *text + "\n" : "null\n";
}

void writeAnswerText(httplib::Response& res, int status, std::string text) {
  res.status = status;
  res.set_content(std::move(text), "application/json; charset=utf-8");
}

void writeJSON(httplib::Response& res, int status, const base::json::Value& value) {
  writeAnswerText(res, status, answerText(value));
}

void writeErrorKind(httplib::Response& res, int status, std::string_view kind,
                    std::string_view message) {
  writeJSON(res, status, base::json::Value{{"error", message}, {"kind", kind}});
}

void writeError(httplib::Response& res, const base::Error& err) {
  ErrorClass c = ClassOf(err);
  writeErrorKind(res, c.Status, c.Kind, err.message());
}

}  // namespace qob::serve
