// A test program that runs one operation of the installation manager in a
// process of its own, under the store lock, as a command of the program
// would: for the tests that kill such processes at random moments or run
// several at once.
//
//   qob_install_driver <data home> <cache home> install <ref>
//   qob_install_driver <data home> <cache home> install-held <ref>
//   qob_install_driver <data home> <cache home> remove <name>
//   qob_install_driver <data home> <cache home> deploy <ref> <target>
//   qob_install_driver <data home> <cache home> deploy-force <ref> <target>
//   qob_install_driver <data home> <cache home> undeploy <name> <target>
//   qob_install_driver <data home> <cache home> gc
//
// Registries are asked anonymously (stored credentials are never read).
// The driver prints "locked" once it holds the store lock and "pulled" once
// a package is downloaded and verified, each on a line of its own and at
// once, so that a test can time a kill into the operation's local work.
// install-held is install stopped between the two syncs of the store: once
// the first has made the new contents durable and the blobs and the store
// directory have their names, it prints "between syncs" and waits there to
// be killed.
// Exits 0 on success; otherwise prints the error and exits with its code.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/install/deploy.hpp"
#include "internal/install/install.hpp"
#include "internal/store/durable.hpp"
#include "internal/store/gc.hpp"
#include "internal/store/lock.hpp"

namespace qob::install {
namespace {

base::Result<oci::Credential> Anonymous(const base::Context&, const std::string&) {
  return oci::Credential{};
}

template <class T>
base::Error ErrorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

base::Error Run(const base::Context& ctx, const std::vector<std::string>& args) {
  const std::string& home = args[0];
  const std::string& cache = args[1];
  const std::string& op = args[2];
  const size_t operands = args.size() - 3;
  if ((op == "install" || op == "install-held") && operands == 1) {
    return ErrorOf(Install(ctx, home, cache, args[3], {.Credential = Anonymous}));
  }
  if (op == "remove" && operands == 1) return ErrorOf(Remove(home, args[3], ""));
  if (op == "deploy" && operands == 2) {
    return ErrorOf(Deploy(ctx, home, args[3], args[4], {.Credential = Anonymous}));
  }
  if (op == "deploy-force" && operands == 2) {
    return ErrorOf(Deploy(ctx, home, args[3], args[4], {.Force = true, .Credential = Anonymous}));
  }
  if (op == "undeploy" && operands == 2) return RemoveDeployment(home, args[3], args[4]).error;
  if (op == "gc" && operands == 0) return store::GC(home, cache, false).error;
  return cliutil::Codedf(cliutil::Kind::kUsage, "unknown operation or wrong operands: {}", op);
}

// Writes line and a line feed to standard output at once.
void Mark(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// The default services, with "pulled" marked after every pull.
void MarkPulls() {
  Services s;
  s.Pull = [](const base::Context& ctx, const PullArgs& args) -> base::Result<Pulled> {
    base::Result<Pulled> pulled = Services::RegistryPull(ctx, args);
    if (pulled) Mark("pulled");
    return pulled;
  };
  SetServices(std::move(s));
}

// The default syncs, with the second never done: the process marks the
// moment and waits to be killed.
void HoldBetweenSyncs() {
  store::Sync s = store::DefaultSync();
  s.Names = [](const std::vector<std::string>&) -> base::Error {
    Mark("between syncs");
    for (;;) ::pause();
  };
  store::SetSync(std::move(s));
}

int Main(const std::vector<std::string>& args) {
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: qob_install_driver <data home> <cache home> <operation> ...\n");
    return cliutil::ExitUsage;
  }
  const base::Context ctx = base::Background();
  base::Result<store::Lock> lock = store::AcquireLock(ctx, args[0], "qob_install_driver " + args[2],
                                                      nullptr, std::chrono::milliseconds(20));
  if (lock) Mark("locked");
  MarkPulls();
  if (args[2] == "install-held") HoldBetweenSyncs();
  base::Error err = lock ? Run(ctx, args) : lock.error();
  if (lock && !err) err = lock->Unlock();
  if (!err) return 0;
  std::fprintf(stderr, "qob_install_driver: %s\n", err.message().c_str());
  return cliutil::ExitCode(err);
}

}  // namespace
}  // namespace qob::install

int main(int argc, char** argv) {
  return qob::install::Main(std::vector<std::string>(argv + 1, argv + argc));
}
