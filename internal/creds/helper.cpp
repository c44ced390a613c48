#include "internal/creds/helper.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/base/exec.hpp"
#include "core/base/json.hpp"
#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"

namespace qob::creds {

namespace {

namespace exec = base::exec;
namespace json = base::json;

// More than any credential answer; a helper that prints more is cut off.
constexpr size_t kMaxOutput = 1 << 20;
// How much of a failing helper's message goes into the error.
constexpr size_t kMaxMessage = 512;
// Helpers such as pass start gpg-agent, which may keep the pipes open.
constexpr std::chrono::seconds kWaitDelay{1};

// Variables helpers read: the user and locale, the desktop session and its
// keyring, pass and gpg, proxies and roots, and the cloud helpers' own
// settings. Names are separated by blanks, with one at each end.
constexpr std::string_view kAllowedNames =
    " PATH HOME USER LOGNAME SHELL TMPDIR LANG LANGUAGE TZ TERM DISPLAY WAYLAND_DISPLAY"
    " DBUS_SESSION_BUS_ADDRESS SSH_AUTH_SOCK GNUPGHOME GPG_TTY GPG_AGENT_INFO SSL_CERT_FILE"
    " SSL_CERT_DIR HTTP_PROXY HTTPS_PROXY NO_PROXY ALL_PROXY http_proxy https_proxy no_proxy"
    " all_proxy ";
constexpr std::string_view kAllowedPrefixes[] = {"LC_",  "XDG_",      "PASSWORD_STORE_", "DOCKER_",
                                                 "AWS_", "CLOUDSDK_", "GOOGLE_",         "AZURE_"};

bool Allowed(std::string_view name) {
  if (name.empty() || name.find(' ') != std::string_view::npos) return false;
  if (kAllowedNames.find(" " + std::string(name) + " ") != std::string_view::npos) return true;
  return std::any_of(std::begin(kAllowedPrefixes), std::end(kAllowedPrefixes),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// Internal marker of the "nothing stored" answer.
const base::Error kNothingStored = base::Sentinel(std::string(kCredentialsNotFound));

// Runs the helper for one action with input on its standard input and
// returns its standard output.
base::Result<std::string> Run(const base::Context& ctx, std::string_view name,
                              std::string_view action, std::string input) {
  if (base::Error err = ValidateHelperName(name)) return std::unexpected(err);
  const std::string program = std::string(kHelperPrefix) + std::string(name);
  base::Result<std::string> path = exec::LookPath(program);
  if (!path) return std::unexpected(path.error());

  std::string out;
  std::string err_out;
  exec::Command cmd{.path = *path, .args = {std::string(action)}, .arg0 = program};
  cmd.env = HelperEnvironment();
  cmd.stdin_from = exec::Input::Bytes(std::move(input));
  cmd.stdout_to = exec::Output::Capture(&out, kMaxOutput);
  cmd.stderr_to = exec::Output::Capture(&err_out, kMaxOutput);
  cmd.wait_delay = kWaitDelay;
  base::Error err = exec::Run(ctx, cmd);
  if (!err) return out;

  std::string message(base::TrimSpace(out));
  if (message.empty()) message = std::string(base::TrimSpace(err_out));
  std::fill(out.begin(), out.end(), '\0');  // a failed run may have printed part of a secret
  if (message == kCredentialsNotFound) return std::unexpected(kNothingStored);
  // A failing helper that still printed an answer object may have printed
  // a secret with it: such a text never goes into a message.
  if (message.starts_with('{')) message.clear();
  if (message.size() > kMaxMessage) message = message.substr(0, kMaxMessage) + "...";
  if (message.empty()) return std::unexpected(base::Errorf("{} {}: {}", program, action, err));
  return std::unexpected(base::Errorf("{} {}: {}: {}", program, action, err, message));
}

}  // namespace

base::Error ValidateHelperName(std::string_view name) {
  const bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
  if (valid) return {};
  return base::Errorf("invalid credential helper name {}", base::Quote(name));
}

std::vector<std::string> HelperEnvironment() {
  std::vector<std::string> env;
  for (std::string& entry : exec::Environ()) {
    const size_t eq = entry.find('=');
    if (eq != std::string::npos && Allowed(std::string_view(entry).substr(0, eq))) {
      env.push_back(std::move(entry));
    }
  }
  return env;
}

base::Result<oci::Credential> HelperGet(const base::Context& ctx, std::string_view name,
                                        std::string_view server_url) {
  base::Result<std::string> out = Run(ctx, name, "get", std::string(server_url));
  if (!out) {
    if (out.error() == kNothingStored) return oci::Credential{};
    return std::unexpected(out.error());
  }
  // The answer holds the secret: its text never goes into a message.
  auto invalid = [&] {
    return std::unexpected(
        base::Errorf("{}{} get: the answer is not a credential object", kHelperPrefix, name));
  };
  base::Result<base::json::Value> answer = json::Parse(*out);
  std::fill(out->begin(), out->end(), '\0');
  if (!answer || !answer->is_object()) return invalid();
  std::string username;
  std::string secret;
  if (json::Field(*answer, "Username", username) || json::Field(*answer, "Secret", secret)) {
    return invalid();
  }
  oci::Credential cred;
  if (username == kTokenUsername) {
    cred.refresh_token = std::move(secret);
  } else {
    cred.username = std::move(username);
    cred.password = std::move(secret);
  }
  return cred;
}

base::Error HelperStore(const base::Context& ctx, std::string_view name,
                        std::string_view server_url, const oci::Credential& cred) {
  if (!cred.access_token.empty()) {
    return base::Errorf("{}{} store: a credential helper cannot keep an access token",
                        kHelperPrefix, name);
  }
  base::json::Value request = base::json::Value::object();
  request["ServerURL"] = std::string(server_url);
  if (!cred.refresh_token.empty()) {
    request["Username"] = std::string(kTokenUsername);
    request["Secret"] = cred.refresh_token;
  } else {
    request["Username"] = cred.username;
    request["Secret"] = cred.password;
  }
  base::Result<std::string> input = json::Encode(request, {.indent = false});
  if (!input) return input.error();
  base::Result<std::string> out = Run(ctx, name, "store", std::move(*input));
  if (!out) return out.error();
  return {};
}

base::Error HelperErase(const base::Context& ctx, std::string_view name,
                        std::string_view server_url) {
  base::Result<std::string> out = Run(ctx, name, "erase", std::string(server_url));
  if (!out && out.error() != kNothingStored) return out.error();
  return {};
}

}  // namespace qob::creds
