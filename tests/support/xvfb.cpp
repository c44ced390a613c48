#include "tests/support/xvfb.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/fs.hpp"

namespace qob::tests::support {

base::Result<std::unique_ptr<Xvfb>> Xvfb::Start(int width, int height) {
  base::Result<std::string> path = base::exec::LookPath("Xvfb");
  if (!path) return std::unexpected(path.error());
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected(base::Errorf("pipe: {}", std::strerror(errno)));
  base::fs::UniqueFd read_end(fds[0]);
  base::fs::UniqueFd write_end(fds[1]);
  std::unique_ptr<Xvfb> x(new Xvfb);
  base::Result<base::exec::Process> p = base::exec::Process::Start(
      base::Background(),
      {.path = *path,
       .args = {"-displayfd", "1", "-screen", "0", fmt::format("{}x{}x24", width, height),
                "-nolisten", "tcp", "-noreset"},
       .env = base::exec::Environ(),
       .stdout_to = base::exec::Output::Fd(write_end.get())});
  if (!p) return std::unexpected(p.error());
  x->server_ = std::move(*p);
  ::close(write_end.release());
  // The server writes its display number and a line feed once it is ready.
  std::string number;
  char c;
  while (::read(read_end.get(), &c, 1) == 1 && c != '\n') number += c;
  if (number.empty()) return std::unexpected(base::NewError("Xvfb did not announce a display"));
  x->display_ = ":" + number;
  return x;
}

Xvfb::~Xvfb() {
  server_.Signal(SIGTERM);
  (void)server_.Wait();
}

}  // namespace qob::tests::support
