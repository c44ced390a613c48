// A test program that applies a plan file in a process of its own, under
// the store lock of the process-wide store scope (QOB_DATA_HOME and the
// other directory variables), as the plan apply command would:
//
//   qob_pkgops_apply_driver <plan file>
//
// Every line of the execution goes to standard output at once. After each
// line that ends a change, the driver reads one byte of standard input
// before it goes on, so that a test holding that pipe open can kill it
// between two changes; with standard input at its end it never waits.
// Exits 0 on success; otherwise prints the error and exits with its code.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/base/context.hpp"
#include "core/base/io.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/pkgops/ops.hpp"
#include "internal/store/lock.hpp"

namespace qob::pkgops {
namespace {

// Standard output, one step line at a time, pausing after each change.
class StepWriter : public base::Writer {
 public:
  base::Error Write(std::string_view data) override {
    std::fwrite(data.data(), 1, data.size(), stdout);
    std::fflush(stdout);
    if (!data.ends_with(" ...\n")) {
      char byte;
      (void)::read(0, &byte, 1);
    }
    return {};
  }
  base::Error Flush() override { return {}; }
};

base::Error Run(const base::Context& ctx, const std::string& path) {
  base::Result<Ops> ops = Ops::ForCurrentScope();
  if (!ops) return ops.error();
  base::Result<store::Lock> lock = store::AcquireLock(ctx, ops->Home, "qob_pkgops_apply_driver",
                                                      nullptr, std::chrono::milliseconds(20));
  if (!lock) return lock.error();
  base::Result<Plan> plan = ops->PlanApply(ctx, path, false);
  if (!plan) return plan.error();
  StepWriter out;
  if (base::Error err = ops->Execute(ctx, *plan, out).error) return err;
  return lock->Unlock();
}

}  // namespace
}  // namespace qob::pkgops

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qob_pkgops_apply_driver <plan file>\n");
    return qob::cliutil::ExitUsage;
  }
  const qob::base::Error err = qob::pkgops::Run(qob::base::Background(), argv[1]);
  if (!err) return 0;
  std::fprintf(stderr, "qob_pkgops_apply_driver: %s\n", err.message().c_str());
  return qob::cliutil::ExitCode(err);
}
