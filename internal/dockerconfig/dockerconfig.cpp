/*
 * Reads Docker's config.json and tells where each registry's credential is, or fetches one.
 * ReadFile turns the JSON into a File, which List and Credential each load anew and then search in
 * the same order: a non-empty credHelpers name, a non-empty auth, credsStore. Where List says
 * "unresolved", Credential goes one step further and asks the helpers installed on the machine. A
 * change to the order in one of the two has to be made in the other, or the listing would name a
 * source that the fetch does not use.
 */
#include "internal/dockerconfig/dockerconfig.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "internal/creds/creds.hpp"
#include "internal/creds/helper.hpp"

namespace qob::dockerconfig {

namespace {

namespace json = base::json;

constexpr std::string_view kPlaintext = "plaintext";
constexpr std::string_view kUnresolved = "unresolved";

std::string HelperSource(std::string_view name) { return "helper:" + std::string(name); }

// What is read of Docker's file.
struct File {
  std::string path;
  std::map<std::string, std::string> auths;  // registry key -> its "auth"
  std::string creds_store;
  std::map<std::string, std::string> cred_helpers;  // registry key -> helper name
};

// Stops at the first member of a wrong type. Entries decoded before it stay in out, which does no
// harm because ReadFile then returns the error instead of the File.
base::Error DecodeAuths(const base::json::Value& member, std::map<std::string, std::string>& out) {
  if (!member.is_object()) return json::TypeError(member, "map[string]AuthConfig");
  for (const auto& [key, entry] : member.items()) {
    std::string auth;
    // A null entry is kept with an empty auth, so the registry is still listed and can still be
    // resolved through a helper.
    if (!entry.is_null()) {
      if (!entry.is_object()) return json::TypeError(entry, "AuthConfig");
      if (base::Error err = json::Field(entry, "auth", auth)) return err;
    }
    out[key] = std::move(auth);
  }
  return {};
}

// A read error is passed on unchanged, so callers can test it for not-found; errors in the content
// get the "parse <path>: " prefix.
base::Result<File> ReadFile() {
  base::Result<std::string> path = Path();
  if (!path) return std::unexpected(path.error());
  File file{.path = *path};
  base::Result<std::string> data = base::fs::ReadFile(file.path);
  if (!data) return std::unexpected(data.error());

  auto fail = [&](const base::Error& err) {
    return std::unexpected(base::Errorf("parse {}: {}", file.path, err));
  };
  base::Result<base::json::Value> value = json::Parse(*data);
  if (!value) return fail(value.error());
  // A file that holds just null counts as an empty configuration, like {}.
  if (value->is_null()) return file;
  if (!value->is_object()) return fail(json::TypeError(*value, "ConfigFile"));
  base::Error err = json::Field(*value, "auths", [&](const base::json::Value& member) {
    return DecodeAuths(member, file.auths);
  });
  // Each member is read only while no error is pending, so the first faulty one is reported.
  if (!err) err = json::Field(*value, "credsStore", file.creds_store);
  if (!err) err = json::Field(*value, "credHelpers", file.cred_helpers);
  if (err) return fail(err);
  return file;
}

}  // namespace

base::json::Value ToJSON(const Entry& e) {
  base::json::Value v = base::json::Value::object();
  v["registry"] = e.registry;
  v["source"] = e.source;
  return v;
}

base::Result<std::string> Path() { return creds::DockerConfigPath(); }

base::Result<std::vector<Entry>> List() {
  base::Result<File> file = ReadFile();
  if (!file) return std::unexpected(file.error());
  std::vector<Entry> entries;
  for (const auto& [registry, auth] : file->auths) {
    std::string source;
    // An empty helper name is no helper: the registry falls through to its auth and then to
    // credsStore.
    if (auto it = file->cred_helpers.find(registry);
        it != file->cred_helpers.end() && !it->second.empty()) {
      source = HelperSource(it->second);
    } else if (!auth.empty()) {
      source = kPlaintext;
    } else if (!file->creds_store.empty()) {
      source = HelperSource(file->creds_store);
    } else {
      source = kUnresolved;
    }
    entries.push_back({registry, std::move(source)});
  }
  for (const auto& [registry, helper] : file->cred_helpers) {
    // Registries that also stand in auths were handled by the loop above; skipping them keeps each
    // one listed once.
    if (!file->auths.contains(registry)) entries.push_back({registry, HelperSource(helper)});
  }
  // The map gives each loop sorted keys, but the second group is appended behind the first. Keys
  // are unique by now, so the order of equal elements does not matter.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.registry < b.registry; });
  return entries;
}

std::vector<std::string> AvailableHelpers() {
  std::vector<std::string> found;
  for (std::string_view name : kWellKnownHelpers) {
    if (base::exec::LookPath(std::string(creds::kHelperPrefix) + std::string(name))) {
      found.emplace_back(name);
    }
  }
  return found;
}

base::Result<creds::Credential> Credential(const base::Context& ctx, std::string_view registry,
                                           std::string_view helper_override) {
  // Comes before ReadFile, so an explicit helper works even when Docker's file is missing or
  // invalid.
  if (!helper_override.empty()) return creds::HelperGet(ctx, helper_override, registry);

  base::Result<File> file = ReadFile();
  if (!file) return std::unexpected(file.error());
  const std::string key(registry);
  if (auto it = file->cred_helpers.find(key);
      it != file->cred_helpers.end() && !it->second.empty()) {
    return creds::HelperGet(ctx, it->second, registry);
  }
  if (auto it = file->auths.find(key); it != file->auths.end() && !it->second.empty()) {
    // File keeps auth only as raw text, enough to see that there is one. Decoding it is left to
    // creds::ConfigFile, which loads the same path again.
    base::Result<creds::ConfigFile> plaintext = creds::ConfigFile::Load(file->path);
    if (!plaintext) return std::unexpected(plaintext.error());
    return plaintext->GetCredential(registry);
  }
  if (!file->creds_store.empty()) return creds::HelperGet(ctx, file->creds_store, registry);

  // Nobody named these helpers, so one that fails or has nothing is passed over. A helper named by
  // the caller or the file is different: its error is returned as it is.
  for (const std::string& helper : AvailableHelpers()) {
    base::Result<creds::Credential> cred = creds::HelperGet(ctx, helper, registry);
    if (cred && !cred->Empty()) return cred;
  }
  return creds::Credential{};
}

}  // namespace qob::dockerconfig
