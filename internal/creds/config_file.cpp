/*
 * Reads and rewrites a JSON file of registry credentials while keeping the members it does not
 * manage. Load checks the shapes of three members and copies them out of the parsed document;
 * queries then work on these copies without touching the disk. The changing methods alter a copy
 * and call Save at once, which lays the copies over the document as read and replaces the file.
 * Single credentials are decoded only when asked for, so a malformed entry does not stop the file
 * from loading.
 */
#include "internal/creds/config_file.hpp"

#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/root.hpp"
#include "core/base/unicode.hpp"
#include "internal/oci/base64.hpp"

namespace qob::creds {

namespace {

namespace json = base::json;

constexpr std::string_view kAuths = "auths";
constexpr std::string_view kCredsStore = "credsStore";
constexpr std::string_view kCredHelpers = "credHelpers";

base::Error DecodeError(const std::string& path, std::string_view reason) {
  return base::Errorf("failed to decode config file {}: {}: {}", path, ErrInvalidConfigFormat,
                      reason);
}

// The member key of object, exact name only (the keys are written back under
// the name they were read with); null when absent.
const base::json::Value* Exact(const base::json::Value& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void AppendIndent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth), '\t');
}

}  // namespace

std::string KeyHostname(std::string_view key) {
  if (key.starts_with("https://")) {
    key.remove_prefix(8);
  } else if (key.starts_with("http://")) {
    key.remove_prefix(7);
  }
  return std::string(key.substr(0, key.find('/')));
}

// Re-indents JSON by scanning it once, without parsing. The input must be valid JSON with no white
// space between tokens, since such space would be copied through and would defeat the test for
// empty objects. For example, {"a":[1],"b":{}} puts "a" and "b" one tab deep, 1 two tabs deep, and
// leaves {} on the line of "b".
std::string IndentTab(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out += c;
      // The character after a backslash is copied along with it, so an escaped quote does not end
      // the string. Otherwise braces and commas later in the string would be taken for structure.
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];  // an empty object or array stays on its line
        } else {
          AppendIndent(out, ++depth);
        }
        break;
      case '}':
      case ']':
        // The depth drops before the line break, so the closing bracket lines up with the line
        // that opened it.
        AppendIndent(out, --depth);
        out += c;
        break;
      case ',':
        out += c;
        AppendIndent(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The separate copies are the current state; content keeps the values as read. After a change the
// two differ until Save overlays them on a copy of content. The helpers are never changed here, so
// Save leaves them as content has them.
struct ConfigFile::Impl {
  std::string path;
  base::json::Value content = base::json::Value::object();       // the whole file as read
  base::json::Value auths = base::json::Value::object();         // registry key -> entry, as read
  std::string creds_store;                                       // credsStore; empty when none
  base::json::Value cred_helpers = base::json::Value::object();  // registry key -> helper name
};

ConfigFile::ConfigFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConfigFile::ConfigFile(ConfigFile&&) noexcept = default;
ConfigFile& ConfigFile::operator=(ConfigFile&&) noexcept = default;
ConfigFile::~ConfigFile() = default;

base::Result<ConfigFile> ConfigFile::Load(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  base::Result<std::string> data = base::fs::ReadFile(path);
  if (!data) {
    // A missing file counts as an empty configuration, so a first PutCredential can create it.
    // Other read errors are returned, because going on would let a later Save replace a file that
    // was never read.
    if (base::fs::IsNotExist(data.error())) return ConfigFile(std::move(impl));
    return std::unexpected(data.error());
  }
  if (base::TrimSpace(*data).empty()) return ConfigFile(std::move(impl));

  base::Result<base::json::Value> parsed = json::Parse(*data);
  if (!parsed) return std::unexpected(DecodeError(path, parsed.error().message()));
  // A document that is just null is treated like an empty file; content stays the empty object
  // that Save needs for adding members.
  if (parsed->is_null()) return ConfigFile(std::move(impl));
  if (!parsed->is_object()) {
    return std::unexpected(DecodeError(path, json::TypeError(*parsed, "config").message()));
  }
  impl->content = std::move(*parsed);

  // A null member is treated as absent, here and for the two members below; another wrong type is
  // an error.
  if (const base::json::Value* auths = Exact(impl->content, kAuths); auths && !auths->is_null()) {
    if (!auths->is_object()) {
      return std::unexpected(DecodeError(path, json::TypeError(*auths, "auths").message()));
    }
    impl->auths = *auths;
  }
  if (const base::json::Value* store = Exact(impl->content, kCredsStore);
      store && !store->is_null()) {
    if (!store->is_string()) {
      return std::unexpected(DecodeError(path, json::TypeError(*store, "credsStore").message()));
    }
    impl->creds_store = store->get<std::string>();
  }
  if (const base::json::Value* helpers = Exact(impl->content, kCredHelpers);
      helpers && !helpers->is_null()) {
    if (!helpers->is_object()) {
      return std::unexpected(DecodeError(path, json::TypeError(*helpers, "credHelpers").message()));
    }
    for (const auto& [key, name] : helpers->items()) {
      // Null helpers are left out and other non-strings refused, so cred_helpers holds only
      // strings and CredHelper can convert without a check.
      if (name.is_null()) continue;
      if (!name.is_string()) {
        return std::unexpected(
            DecodeError(path, json::TypeError(name, "credHelpers." + key).message()));
      }
      impl->cred_helpers[key] = name;
    }
  }
  return ConfigFile(std::move(impl));
}

const std::string& ConfigFile::path() const { return impl_->path; }

const std::string& ConfigFile::CredsStore() const { return impl_->creds_store; }

// Only the exact key matches, with no fallback to the host name as in GetCredential. An empty
// result means that no helper is set.
std::string ConfigFile::CredHelper(std::string_view server) const {
  const base::json::Value* name = Exact(impl_->cred_helpers, server);
  return name == nullptr ? std::string() : name->get<std::string>();
}

// Looks at whether entries exist, not at what they hold: an auths entry of {} already counts.
bool ConfigFile::HasCredentials() const {
  return !impl_->creds_store.empty() || !impl_->cred_helpers.empty() || !impl_->auths.empty();
}

base::Result<Credential> ConfigFile::GetCredential(std::string_view server) const {
  const base::json::Value* entry = Exact(impl_->auths, server);
  std::string key(server);
  if (entry == nullptr) {
    for (const auto& [k, v] : impl_->auths.items()) {
      if (KeyHostname(k) == server) {
        entry = &v;
        // The key as stored is kept for error messages, so that the reader can find the entry in
        // the file.
        key = k;
        break;
      }
    }
  }
  if (entry == nullptr || entry->is_null()) return Credential{};

  auto fail = [&](std::string_view reason) {
    return std::unexpected(base::Errorf("decode credential of {} in {}: {}: {}", base::Quote(key),
                                        impl_->path, ErrInvalidConfigFormat, reason));
  };
  if (!entry->is_object()) return fail(json::TypeError(*entry, "auth entry").message());
  Credential cred;
  std::string auth;
  // The braced list reads the fields from left to right before the loop starts, and the first
  // error in that order is reported.
  for (base::Error err :
       {json::Field(*entry, "auth", auth), json::Field(*entry, "username", cred.username),
        json::Field(*entry, "password", cred.password),
        json::Field(*entry, "identitytoken", cred.refresh_token),
        json::Field(*entry, "registrytoken", cred.access_token)}) {
    if (err) return fail(err.message());
  }
  if (!auth.empty()) {
    base::Result<std::string> decoded = oci::base64::Decode(auth);
    if (!decoded) return fail("auth: " + decoded.error().message());
    // The split is at the first colon, so "user:a:b" gives the user name "user" and the password
    // "a:b". The decoded pair replaces values from the separate username and password members.
    const size_t colon = decoded->find(':');
    if (colon == std::string::npos) return fail("auth: no colon between user name and password");
    cred.username = decoded->substr(0, colon);
    cred.password = decoded->substr(colon + 1);
  }
  return cred;
}

// Replaces the whole entry under exactly this key, so old tokens do not survive next to new ones.
// An entry stored under a URL of the same host stays, but GetCredential then prefers the new exact
// key.
base::Error ConfigFile::PutCredential(std::string_view server, const Credential& cred) {
  base::json::Value entry = base::json::Value::object();
  // One non-empty half is enough: a password alone is stored as ":password", which GetCredential
  // splits back into an empty name and the password.
  if (!cred.username.empty() || !cred.password.empty()) {
    entry["auth"] = oci::base64::Encode(cred.username + ":" + cred.password);
  }
  json::PutIfNotEmpty(entry, "identitytoken", cred.refresh_token);
  json::PutIfNotEmpty(entry, "registrytoken", cred.access_token);
  impl_->auths[std::string(server)] = std::move(entry);
  return Save();
}

base::Error ConfigFile::DeleteCredential(std::string_view server) {
  auto it = impl_->auths.find(server);
  // For an absent key nothing is written, so the file is neither reformatted nor created.
  if (it == impl_->auths.end()) return {};
  impl_->auths.erase(it);
  return Save();
}

base::Error ConfigFile::SetCredsStore(std::string_view name) {
  impl_->creds_store = std::string(name);
  return Save();
}

base::Error ConfigFile::Save() const {
  // Starting from the document as read carries unknown members over into the new file.
  base::json::Value content = impl_->content;
  content[std::string(kAuths)] = impl_->auths;
  if (!impl_->creds_store.empty()) content[std::string(kCredsStore)] = impl_->creds_store;
  base::Result<std::string> compact = json::Encode(content, {.indent = false});
  if (!compact) return compact.error();
  // The directory is created first because the file may never have existed. Mode 0700, like 0600
  // for the file, keeps other users out: the entries are merely base64-encoded, not encrypted.
  base::Result<base::fs::Root> dir = base::fs::Root::Create(base::path::Dir(impl_->path), 0700);
  if (!dir) return dir.error();
  const std::string name = base::path::Base(impl_->path);
  // The temporary name lies in the same directory as the target, as an atomic replacement by
  // renaming needs both on one file system. A reader sees either the old file or the complete new
  // one.
  return dir->WriteFileAtomic(name, IndentTab(*compact), "." + name + ".tmp*", 0600);
}

}  // namespace qob::creds
