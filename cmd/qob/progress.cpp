// The --progress json mode: progress events as JSON lines on the standard
// output the process started with, everything else on standard error.

#include "internal/progress/progress.hpp"

#include <csignal>
#include <memory>

#include "cmd/qob/frame.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/base/quote.hpp"
#include "internal/cliutil/coded.hpp"

namespace qob::cmd::qob {

base::Result<Progress> StartProgress(const base::Context& ctx, const std::string& mode) {
  if (mode.empty()) {
    return Progress{ctx, [](const base::Error& err, const progress::Event&) { return err; }};
  }
  if (mode != "json") {
    return std::unexpected(
        cliutil::Codedf(cliutil::Kind::kUsage, "--progress takes json, not {}", base::Quote(mode)));
  }
  base::Writer* out = MoveStdoutAsideForJSONLines();
  if (out == nullptr) return std::unexpected(base::NewError("redirect standard output"));
  // A reader of the lines that goes away must not end the command: its
  // lines are lost (write errors are ignored), its result still decides the
  // exit code. Child processes start with the default disposition again.
  ::signal(SIGPIPE, SIG_IGN);
  base::Context with = progress::With(ctx, progress::JSONLines(*out));
  auto finish = [with](const base::Error& err, const progress::Event& done) {
    if (err) {
      progress::Report(with, {.Event = "error", .Package = done.Package, .Message = err.message()});
    } else {
      progress::Event last = done;
      last.Event = "done";
      progress::Report(with, last);
    }
    return err;
  };
  return Progress{with, finish};
}

}  // namespace qob::cmd::qob
