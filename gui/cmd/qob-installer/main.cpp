// qob-installer: installs, updates, checks and removes the one product its
// payload carries.

#include "core/base/io.hpp"
#include "core/tui/sanitize.hpp"
#include "gui/cmd/qob-installer/cli.hpp"

int main(int argc, char** argv) {
  qob::gui::installer::SetArg0(argc > 0 ? argv[0] : "");
  qob::base::FdWriter& out = qob::base::StandardStream::Stdout();
  qob::base::FdWriter& err = qob::base::StandardStream::Stderr();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (qob::base::Error e = qob::gui::cmd::run(args, out, err)) {
    (void)out.Flush();
    // The message may hold a child's text: whatever could drive the
    // terminal is replaced, and the whole of it is written.
    (void)err.Write("qob-installer: " + qob::core::tui::Sanitize(e.message(), "?") + "\n");
    (void)err.Flush();
    return 1;
  }
  return 0;
}
