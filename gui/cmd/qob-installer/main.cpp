// qob-installer: installs, updates, checks and removes the one product its
// payload carries.

#include <cstdio>

#include "core/base/io.hpp"
#include "gui/cmd/qob-installer/cli.hpp"

int main(int argc, char** argv) {
  qob::gui::installer::SetArg0(argc > 0 ? argv[0] : "");
  qob::base::FdWriter out(1, "/dev/stdout");
  qob::base::FdWriter err(2, "/dev/stderr");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (qob::base::Error e = qob::gui::cmd::run(args, out, err)) {
    // Best effort: the failure line below is printed either way.
    (void)out.Flush();
    (void)err.Flush();
    std::fprintf(stderr, "qob-installer: %s\n", e.message().c_str());
    return 1;
  }
  return 0;
}
