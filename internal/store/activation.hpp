#pragma once

// Activations cut short. An install writes the receipt of a version, links
// the version into its profile and then points the profile at it; a run
// killed between the receipt and the pointer leaves a version that counts
// as installed while its links are half made and the profile still names
// the version before (or none). So that the next run can tell such a
// version from one installed whole, the install records the profile it is
// activating in packages/<name>/<version>/activating.json ({"profile": ...})
// before it writes the receipt, and removes the record once the profile
// points at the version. A receipt beside the record is a cut activation:
// the next install of that version finishes it, and so does any use of the
// package in that profile (which also decides which version is active
// there).
//
// Changes are made under the store lock held by the caller.

#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace qob::store {

// The file name of the record in a receipt directory.
inline constexpr const char* kActivationFile = "activating.json";

// An installed version whose activation was cut.
struct CutActivation {
  std::string Name{};
  std::string Version{};
  std::string Profile{};  // the profile it was being made active in

  friend bool operator==(const CutActivation&, const CutActivation&) = default;
};

// Records that name@version is being made active in profile (written and
// flushed through a temporary file, before the receipt).
base::Error BeginActivation(const std::string& data_home, const std::string& name,
                            const std::string& version, const std::string& profile);

// The profile whose activation of name@version was cut; nullopt when there
// is no record.
base::Result<std::optional<std::string>> ActivationProfile(const std::string& data_home,
                                                           const std::string& name,
                                                           const std::string& version);

// Removes the record of name@version; none is no error.
base::Error EndActivation(const std::string& data_home, const std::string& name,
                          const std::string& version);

// Removes the records of every version of name that was being made active
// in profile: the version now active there settles them. No record is no
// error.
base::Error SettleActivations(const std::string& data_home, const std::string& name,
                              const std::string& profile);

// Every installed version (ListInstalled order) with a record beside its
// receipt.
base::Result<std::vector<CutActivation>> ListCutActivations(const std::string& data_home);

}  // namespace qob::store
