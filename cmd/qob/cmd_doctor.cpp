// qob doctor: the program's health report.

#include "cmd/qob/helpers.hpp"
#include "cmd/qob/qob.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/doctor/doctor.hpp"

namespace qob::cmd::qob {

doctor::Options doctorOptions() {
  return {.System = globalSystem, .ConfigPath = globalConfigPath, .CACert = globalConfig.CACert};
}

base::Error cmdDoctor(const base::Context&, const Args& args) {
  int code = doctor::Run(doctorOptions()).Run(args, Stdout(), Stderr());
  return code == 0 ? base::Error() : cliutil::Coded(code, errSilent);
}

}  // namespace qob::cmd::qob
