#include "internal/install/origin.hpp"

#include "internal/cliutil/coded.hpp"
#include "internal/install/deploy.hpp"
#include "internal/install/services.hpp"
#include "internal/store/receipt.hpp"

namespace qob::install {

base::Error CheckOrigin(const std::string& home, const std::string& name, const std::string& ref,
                        std::string_view verb) {
  const std::string wanted = RepositoryOf(ref);
  auto refuse = [&](std::string_view how, const std::string& reference) -> base::Error {
    const std::string owner = RepositoryOf(reference);
    if (reference.empty() || owner == wanted) return {};
    return cliutil::Codedf(
        cliutil::ExitConflict,
        "refusing to {} {} from {}: {} is {} from {} (use --force to replace it)", verb, name,
        wanted, name, how, owner);
  };
  base::Result<std::vector<store::Receipt>> installed = store::ListVersions(home, name);
  if (!installed) return installed.error();
  for (const store::Receipt& r : *installed) {
    if (base::Error err = refuse("installed", r.Reference)) return err;
  }
  base::Result<std::vector<DeployReceipt>> deployed = DeploymentsOf(home, name);
  if (!deployed) return deployed.error();
  for (const DeployReceipt& r : *deployed) {
    if (base::Error err = refuse("deployed", r.Reference)) return err;
  }
  return {};
}

}  // namespace qob::install
