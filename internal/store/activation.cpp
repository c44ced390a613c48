/*
 * Keeps a small record beside a version's receipt while the version is being made active, so that
 * a run cut short can be recognised. BeginActivation writes it and must come before the receipt;
 * EndActivation removes it once the work is done. ActivationProfile reads one record, and
 * SettleActivations and ListCutActivations call it for the receipts they are given, so a record
 * without a receipt is not seen by them.
 */
#include "internal/store/activation.hpp"

#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/root.hpp"
#include "internal/store/file_util.hpp"
#include "internal/store/receipt.hpp"

namespace qob::store {

namespace {

// The record below the data home.
std::string RecordRel(const std::string& name, const std::string& version) {
  return internal::Child(internal::ReceiptRel(name, version), kActivationFile);
}

}  // namespace

base::Error BeginActivation(const std::string& data_home, const std::string& name,
                            const std::string& version, const std::string& profile) {
  // name and version become parts of a path, so they are checked before any path is built.
  if (base::Error err = internal::CheckIdentity(name, version)) return err;
  base::Result<base::fs::Root> home = base::fs::Root::Create(data_home, 0755);
  if (!home) return home.error();
  // The record comes before the receipt, so the version's directory may not exist yet.
  if (base::Error err = home->MkdirAll(internal::ReceiptRel(name, version), 0755)) return err;
  base::json::Value v = base::json::Value::object();
  v["profile"] = profile;
  base::Result<std::string> text = base::json::Encode(v);
  if (!text) return text.error();
  return home->WriteFileAtomic(RecordRel(name, version), *text + "\n", ".activating-*.json");
}

base::Result<std::optional<std::string>> ActivationProfile(const std::string& data_home,
                                                           const std::string& name,
                                                           const std::string& version) {
  if (base::Error err = internal::CheckIdentity(name, version)) return std::unexpected(err);
  base::Result<std::string> data =
      base::fs::ReadFile(internal::Child(data_home, RecordRel(name, version)));
  if (!data) {
    // There are three answers: an error, a value holding nullopt for no record, and a value
    // holding a profile. Callers must test both layers.
    if (base::fs::IsNotExist(data.error())) return std::optional<std::string>();
    return std::unexpected(data.error());
  }
  base::Result<base::json::Value> v = base::json::Parse(*data);
  if (!v) return std::unexpected(v.error());
  std::string profile;
  // JSON that is no object, such as [], leaves profile empty and so reads as "default".
  if (v->is_object()) {
    if (base::Error err = base::json::Field(*v, "profile", profile)) return std::unexpected(err);
  }
  // A record that names no profile still says the activation was cut.
  return std::optional<std::string>(profile.empty() ? "default" : profile);
}

base::Error EndActivation(const std::string& data_home, const std::string& name,
                          const std::string& version) {
  if (base::Error err = internal::CheckIdentity(name, version)) return err;
  base::Result<base::fs::Root> home = base::fs::Root::Open(data_home);
  // No data home means no record, so there is nothing to remove.
  if (!home) return base::fs::IsNotExist(home.error()) ? base::Error() : home.error();
  return home->Remove(RecordRel(name, version));
}

base::Error SettleActivations(const std::string& data_home, const std::string& name,
                              const std::string& profile) {
  base::Result<std::vector<Receipt>> receipts = ListVersions(data_home, name);
  if (!receipts) return receipts.error();
  for (const Receipt& r : *receipts) {
    // When "default" is settled, a record for another profile stays, since this call says nothing
    // about that one.
    base::Result<std::optional<std::string>> cut = ActivationProfile(data_home, name, r.Version);
    // An unreadable record is settled too: the profile now says what is
    // active.
    if (cut && (!*cut || **cut != profile)) continue;
    if (base::Error err = EndActivation(data_home, name, r.Version)) return err;
  }
  return {};
}

base::Result<std::vector<CutActivation>> ListCutActivations(const std::string& data_home) {
  base::Result<std::vector<Receipt>> receipts = ListInstalled(data_home);
  if (!receipts) return std::unexpected(receipts.error());
  std::vector<CutActivation> out;
  for (const Receipt& r : *receipts) {
    base::Result<std::optional<std::string>> cut = ActivationProfile(data_home, r.Name, r.Version);
    // Unlike in SettleActivations, an unreadable record fails the whole listing, since its profile
    // cannot be told.
    if (!cut) return std::unexpected(cut.error());
    if (*cut) out.push_back({.Name = r.Name, .Version = r.Version, .Profile = **cut});
  }
  return out;
}

}  // namespace qob::store
