// qob doctor: the program's health report.

#include "cmd/qob/commands.hpp"
#include "cmd/qob/globals.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/program_info.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/doctor/doctor.hpp"

namespace qob::cmd::qob {

// Passes the global system mode, settings path and CA certificate to the doctor library and turns
// the exit code of its run into the command's error.
doctor::Options DoctorOptions() {
  return {.System = Globals().system,
          .ConfigPath = Globals().config_path,
          .CACert = Globals().config.CACert};
}

base::Error CmdDoctor(const base::Context&, const Args& args) {
  int code = doctor::Run(DoctorOptions()).Run(args, Stdout(), Stderr());
  // The run has already written its own output, so a nonzero code travels with ErrSilent instead
  // of a message.
  return code == 0 ? base::Error() : cliutil::ExitStatus(code, ErrSilent);
}

}  // namespace qob::cmd::qob
