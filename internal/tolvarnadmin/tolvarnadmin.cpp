/*
 * Manages registry users and their repository permissions through the server's JSON interface over
 * HTTP. Arguments are checked locally, then each call goes through request, which adds the stored
 * credentials, bounds how much of the answer is kept and turns a status outside 200 to 299 into a
 * typed error. Grant and Revoke first fetch the user, edit the permission list in memory and send
 * the full list back.
 */
#include "internal/tolvarnadmin/tolvarnadmin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "core/base/http.hpp"
#include "core/base/json.hpp"
#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"
#include "internal/creds/creds.hpp"
#include "internal/oci/base64.hpp"
#include "internal/oci/errors.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/regaddr/regaddr.hpp"
#include "internal/tolvarnadmin/internal.hpp"

namespace qob::tolvarnadmin {
namespace {

namespace http = base::http;
namespace json = base::json;

// How much of an answer is read: a success is decoded from at most its
// first MiB, a failure shows at most its first 4 KiB.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;
constexpr std::size_t kMaxFailureBytes = 4096;

// What a secret echoed in a failure body shows instead.
constexpr std::string_view kRedacted = "[redacted]";

// Stops reading a body once its limit is reached.
const base::Error errEnough = base::Sentinel("enough of the body");

base::Duration requestTimeout = kRequestTimeout;

using Decoder = std::function<base::Error(const base::json::Value& answer)>;

// The key for Repository is "repo". ToJSON must write the same names, since Grant and Revoke send
// decoded permissions back to the server.
base::Error FromJSON(const base::json::Value& v, Permission& p) {
  if (!v.is_object()) return json::TypeError(v, "Permission");
  if (base::Error e = json::Field(v, "repo", p.Repository)) return e;
  return json::Field(v, "actions", p.Actions);
}

// Appends to u.Permissions without clearing it, so u has to start empty; both callers pass a new
// User.
base::Error FromJSON(const base::json::Value& v, User& u) {
  if (!v.is_object()) return json::TypeError(v, "User");
  if (base::Error e = json::Field(v, "name", u.Name)) return e;
  return json::Field(v, "permissions", [&](const base::json::Value& member) {
    return json::Elements(member, [&](const base::json::Value& element) {
      Permission p;
      if (base::Error e = FromJSON(element, p)) return e;
      u.Permissions.push_back(std::move(p));
      return base::Error();
    });
  });
}

base::json::Value ToJSON(const Permission& p) {
  return {{"repo", p.Repository}, {"actions", p.Actions}};
}

base::json::Value PermissionsJSON(const std::vector<Permission>& list) {
  // Starts as an array so that an empty list is sent as [] and not as null, for example after
  // Revoke took the last entry.
  base::json::Value out = base::json::Value::array();
  for (const Permission& p : list) out.push_back(ToJSON(p));
  return out;
}

// The forms in which a server may echo secret in a failure body: as sent,
// and as a JSON string with and without HTML escapes.
std::vector<std::string> secretForms(std::string_view secret) {
  std::vector<std::string> forms;
  // An empty form would match at every position, and the loop in redact would lengthen the text
  // without end.
  if (secret.empty()) return forms;
  forms.emplace_back(secret);
  for (bool html : {true, false}) {
    base::Result<std::string> quoted =
        json::Encode(base::json::Value(secret), {.escape_html = html});
    // A secret that cannot be encoded as JSON keeps just its raw form.
    if (!quoted || quoted->size() < 2) continue;
    // Drops the surrounding quotes, since the echo may sit inside a longer string: a"b is encoded
    // as "a\"b" and kept as a\"b. A plain secret like abc has the same text in each form and is
    // stored once.
    std::string form = quoted->substr(1, quoted->size() - 2);
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(form);
  }
  return forms;
}

// text with every occurrence of each form replaced by "[redacted]".
std::string redact(std::string text, const std::vector<std::string>& forms) {
  for (const std::string& form : forms) {
    // The search goes on behind the inserted marker. Otherwise a secret such as "red", which is
    // part of the marker itself, would be found again and again.
    for (std::size_t at = text.find(form); at != std::string::npos;
         at = text.find(form, at + kRedacted.size())) {
      text.replace(at, form.size(), kRedacted);
    }
  }
  return text;
}

// One request to the server at registry: path, an optional JSON body, and
// the decoder of a successful answer (null when none is expected). A
// secret that the body carries (a password) never appears in the failure
// text, whatever the server echoes back.
base::Error request(const base::Context& ctx, std::string_view method, std::string_view registry,
                    const std::string& path, const std::optional<base::json::Value>& body,
                    const Decoder& decode, std::string_view secret = {}) {
  // The normalized host serves the URL, the choice of scheme and the credential lookup, so all
  // three agree however the registry was spelled.
  const std::string host = regaddr::Normalize(registry);
  http::Request req{
      .method = std::string(method),
      .url = fmt::format("{}://{}{}", regaddr::PlainHTTP(host) ? "http" : "https", host, path),
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(requestTimeout)};
  if (body) {
    base::Result<std::string> text = json::Encode(*body, {.indent = false});
    if (!text) return text.error();
    req.body = std::move(*text);
  }
  base::Result<oci::Credential> cred = creds::Stored(ctx, host);
  if (!cred) return cred.error();
  // An empty username counts as not logged in, and the call ends here before anything is sent.
  if (cred->username.empty()) {
    return base::NewError(fmt::format("no credentials for {}; run qob login first", host));
  }
  req.headers.Set("Authorization",
                  "Basic " + oci::base64::Encode(cred->username + ":" + cred->password));
  if (body) req.headers.Set("Content-Type", "application/json");

  // Uses the CA file configured for the registry client, so both accept the same server
  // certificates.
  base::Result<http::Session> session =
      http::Session::New({.ca_file = ociclient::CurrentTLSConfig().CACertFile});
  if (!session) return session.error();
  // A failure body is read a little beyond its limit so that an echoed
  // secret that crosses the limit is still found whole and redacted.
  const std::vector<std::string> forms = secretForms(secret);
  // For a 12-byte secret that needs no escapes the limit becomes 4096 + 12 = 4108 bytes. A copy
  // that starts at offset 4090 ends at 4102 and is read whole. The longest form decides.
  std::size_t failure_limit = kMaxFailureBytes;
  for (const std::string& form : forms)
    failure_limit = std::max(failure_limit, kMaxFailureBytes + form.size());
  http::Response head;
  std::string content;
  base::Result<http::Response> resp =
      session->Stream(ctx, req, [&](const http::Response& h) -> base::Result<http::BodySink> {
        // Kept outside the callback because resp holds an error instead of a response when
        // errEnough ends the stream, and the status is still needed then.
        head = h;
        const bool success = h.status >= 200 && h.status <= 299;
        // A success without a decoder needs no body, so it gets no sink. A failure gets one even
        // then, for its message.
        if (success && !decode) return http::BodySink();
        const std::size_t limit = success ? kMaxAnswerBytes : failure_limit;
        // Reaching the limit returns errEnough, which ends the stream, so content is shorter than
        // limit on each call and the subtraction cannot wrap. A chunk that crosses the limit is
        // cut to fit.
        return [&content, limit](std::string_view chunk) -> base::Error {
          content.append(chunk.substr(0, limit - content.size()));
          return content.size() < limit ? base::Error() : errEnough;
        };
      });
  // errEnough is this function's own stop and not a failure. Any other error, such as a timeout,
  // is returned even if part of the body has arrived.
  if (!resp && !base::Is(resp.error(), errEnough)) return resp.error();

  if (head.status < 200 || head.status > 299) {
    // Without a status line from the server one is put together from the number, as in "404 Not
    // Found".
    const std::string status =
        head.status_line.empty() ? fmt::format("{} {}", head.status, http::StatusText(head.status))
                                 : head.status_line;
    const std::string text = redact(std::move(content), forms).substr(0, kMaxFailureBytes);
    // The status travels typed, so that a refusal (401, 403) is known as one.
    return base::WithPayload(
        fmt::format("tolvarn {}: {}", status, base::TrimSpace(text)),
        oci::ResponseError{.method = req.method, .url = req.url, .status = head.status});
  }
  if (!decode) return {};
  base::Result<base::json::Value> answer = json::Parse(content);
  if (!answer) return answer.error();
  return decode(*answer);
}

// Checks nothing itself: the name must have passed validateUsername. Name bob with sub "/password"
// gives "/auth/users/bob/password".
std::string userPath(std::string_view name, std::string_view sub = "") {
  // Valid names need no escaping.
  return "/auth/users/" + std::string(name) + std::string(sub);
}

// Accepts 1 to 128 ASCII letters, digits, dots, underscores and hyphens, so a name stays one URL
// path segment. "." and ".." consist of allowed characters but are refused by name, because path
// resolution would turn "/auth/users/.." into "/auth".
base::Error validateUsername(std::string_view name) {
  const bool valid = !name.empty() && name.size() <= 128 && name != "." && name != ".." &&
                     std::all_of(name.begin(), name.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
                     });
  if (valid) return {};
  return base::NewError(fmt::format("invalid registry username {}", base::Quote(name)));
}

// Refuses only the empty password; length and character rules are left to the server.
base::Error validatePassword(std::string_view password) {
  if (password.empty()) return base::NewError("password must not be empty");
  return {};
}

// Trimmed, first occurrences only, sorted byte-wise.
std::vector<std::string> uniqueActions(const std::vector<std::string>& actions) {
  // The set does both the sorting and the removal of duplicates: " push", "pull", "push" becomes
  // "pull", "push".
  std::set<std::string> unique;
  for (const std::string& a : actions) unique.insert(std::string(base::TrimSpace(a)));
  return {unique.begin(), unique.end()};
}

// Sends the list as the complete body, so callers pass the entries to keep along with the changed
// ones. The name is not checked here; Grant and Revoke arrive only after GetUser has validated it.
base::Error setPermissions(const base::Context& ctx, std::string_view registry,
                           std::string_view name, const std::vector<Permission>& list) {
  return request(ctx, "PUT", registry, userPath(name, "/permissions"), PermissionsJSON(list),
                 nullptr);
}

}  // namespace

void setRequestTimeout(base::Duration timeout) { requestTimeout = timeout; }

base::json::Value ToJSON(const User& u) {
  return {{"name", u.Name}, {"permissions", PermissionsJSON(u.Permissions)}};
}

base::Result<std::optional<std::vector<User>>> Users(const base::Context& ctx,
                                                     std::string_view registry) {
  std::optional<std::vector<User>> users;
  base::Error err =
      request(ctx, "GET", registry, "/auth/users", std::nullopt, [&](const base::json::Value& v) {
        if (!v.is_object()) return json::TypeError(v, "UserList");
        return json::Field(v, "users", [&](const base::json::Value& member) {
          // Runs only if the member is handed to this callback. A null "users" leaves the result
          // absent, while [] gives a present, empty list.
          users.emplace();
          return json::Elements(member, [&](const base::json::Value& element) {
            User u;
            if (base::Error e = FromJSON(element, u)) return e;
            users->push_back(std::move(u));
            return base::Error();
          });
        });
      });
  if (err) return std::unexpected(err);
  if (users) {
    // Byte-wise by name, so upper case comes before lower case. Entries with equal names keep the
    // server's order.
    std::stable_sort(users->begin(), users->end(),
                     [](const User& a, const User& b) { return a.Name < b.Name; });
  }
  return users;
}

base::Result<User> GetUser(const base::Context& ctx, std::string_view registry,
                           std::string_view name) {
  if (base::Error err = validateUsername(name)) return std::unexpected(err);
  // Filled by the decoder while request runs. If decoding fails halfway, the partly filled user is
  // dropped and only the error is returned.
  User u;
  base::Error err = request(ctx, "GET", registry, userPath(name), std::nullopt,
                            [&](const base::json::Value& v) { return FromJSON(v, u); });
  if (err) return std::unexpected(err);
  return u;
}

base::Error AddUser(const base::Context& ctx, std::string_view registry, std::string_view name,
                    std::string_view password, const std::vector<Permission>& permissions) {
  if (base::Error err = validateUsername(name)) return err;
  if (base::Error err = validatePassword(password)) return err;
  // Every permission is checked before the request, so one bad entry means that no user is
  // created. An empty list passes and is sent as [].
  for (const Permission& p : permissions) {
    if (base::Error err = ValidatePermission(p.Repository, p.Actions)) return err;
  }
  const base::json::Value body = {{"password", password},
                                  {"permissions", PermissionsJSON(permissions)}};
  // The password goes along a second time as the secret, so that request can redact it from a
  // failure message.
  return request(ctx, "POST", registry, userPath(name), body, nullptr, password);
}

base::Error RemoveUser(const base::Context& ctx, std::string_view registry, std::string_view name) {
  if (base::Error err = validateUsername(name)) return err;
  return request(ctx, "DELETE", registry, userPath(name), std::nullopt, nullptr);
}

base::Error SetPassword(const base::Context& ctx, std::string_view registry, std::string_view name,
                        std::string_view password) {
  if (base::Error err = validateUsername(name)) return err;
  if (base::Error err = validatePassword(password)) return err;
  return request(ctx, "PUT", registry, userPath(name, "/password"),
                 base::json::Value{{"password", password}}, nullptr, password);
}

base::Error Grant(const base::Context& ctx, std::string_view registry, std::string_view name,
                  std::string_view pattern, const std::vector<std::string>& actions) {
  // Checked before the user is fetched, so a bad pattern or action costs no request.
  if (base::Error err = ValidatePermission(pattern, actions)) return err;
  base::Result<User> user = GetUser(ctx, registry, name);
  if (!user) return user.error();
  bool matched = false;
  for (Permission& p : user->Permissions) {
    if (p.Repository != pattern) continue;
    std::vector<std::string> all = p.Actions;
    all.insert(all.end(), actions.begin(), actions.end());
    p.Actions = uniqueActions(all);
    matched = true;
  }
  if (!matched) {
    user->Permissions.push_back(
        {.Repository = std::string(pattern), .Actions = uniqueActions(actions)});
  }
  return setPermissions(ctx, registry, name, user->Permissions);
}

base::Error Revoke(const base::Context& ctx, std::string_view registry, std::string_view name,
                   std::string_view pattern) {
  // Only the pattern matters here. The fixed action is passed because ValidatePermission refuses
  // an empty action list.
  if (base::Error err = ValidatePermission(pattern, {"pull"})) return err;
  base::Result<User> user = GetUser(ctx, registry, name);
  if (!user) return user.error();
  // Removes all entries with exactly this pattern. If there is none, the call fails and nothing is
  // sent.
  if (std::erase_if(user->Permissions,
                    [&](const Permission& p) { return p.Repository == pattern; }) == 0) {
    return base::NewError(fmt::format("user {} has no permission for {}", name, pattern));
  }
  return setPermissions(ctx, registry, name, user->Permissions);
}

// Splits at the first colon and then at each comma. "acme/tool:pull, pull" gives the pattern
// "acme/tool" and the actions "pull" and " pull", which end up as one "pull". A second colon stays
// in the action text and is judged there.
base::Result<Permission> ParsePermission(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(base::NewError(
        fmt::format("permission {} must use REPOSITORY:ACTIONS", base::Quote(text))));
  }
  const std::string_view pattern = text.substr(0, colon);
  std::vector<std::string> actions;
  std::string_view rest = text.substr(colon + 1);
  while (true) {
    const std::size_t comma = rest.find(',');
    // Without a further comma this takes all that is left. An empty rest still adds one empty
    // action, so "acme/tool:" reaches the action check and not the check for an empty list.
    actions.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (base::Error err = ValidatePermission(pattern, actions)) return std::unexpected(err);
  return Permission{.Repository = std::string(pattern), .Actions = uniqueActions(actions)};
}

base::Error ValidatePermission(std::string_view pattern, const std::vector<std::string>& actions) {
  // The empty test has to stay first, because front() and back() are undefined on an empty view. A
  // colon is refused since ParsePermission splits there; "a//b", "/a", "a/" and "a..b" fail as
  // well.
  const bool malformed = pattern.empty() ||
                         pattern.find_first_of(" \t\n\r\v\f\\:") != std::string_view::npos ||
                         pattern.find("..") != std::string_view::npos ||
                         pattern.find("//") != std::string_view::npos || pattern.front() == '/' ||
                         pattern.back() == '/';
  if (malformed) {
    return base::NewError(fmt::format("invalid repository permission {}", base::Quote(pattern)));
  }
  if (pattern.find('*') != std::string_view::npos && pattern != "*") {
    // Only "organization/*": one wildcard, the whole last segment.
    const bool organisation =
        pattern.ends_with("/*") &&
        pattern.substr(0, pattern.size() - 2).find('*') == std::string_view::npos;
    if (!organisation) return base::NewError("wildcard is only allowed as * or organization/*");
  }
  if (actions.empty()) return base::NewError("at least one action is required");
  for (const std::string& a : actions) {
    // Compared without surrounding blanks, as uniqueActions trims them too, while the error
    // message quotes the action as given.
    const std::string_view trimmed = base::TrimSpace(a);
    if (std::find(std::begin(kActions), std::end(kActions), trimmed) == std::end(kActions)) {
      return base::NewError(fmt::format("invalid action {}", base::Quote(a)));
    }
  }
  return {};
}

}  // namespace qob::tolvarnadmin
