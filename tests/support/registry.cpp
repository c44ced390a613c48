/*
 * Runs a docker-registry process on a loopback port and hands it out once it has proved its
 * identity over HTTP. Start makes a directory, then for each attempt picks a port, writes a
 * configuration that makes the server send the directory's path in a header, starts the program
 * and polls until that header comes back. The process, its log and the directory belong to one
 * State, whose destructor ends the process before it removes the files.
 */
#include "tests/support/registry.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/base/context.hpp"
#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "tests/support/make_temp_dir.hpp"

namespace qob::tests::support {
namespace {

constexpr std::string_view kProgram = "/usr/bin/docker-registry";
constexpr auto kReadyTimeout = std::chrono::seconds(60);
// Each attempt may use the whole kReadyTimeout, so a registry that runs but does not answer costs
// about three minutes before Start gives up.
constexpr int kStartAttempts = 3;

// A port that was free a moment ago: bind port 0 on loopback and read it.
base::Result<int> FreePort() {
  // The socket is there only to have the kernel pick a port; it must be closed by the time the
  // registry binds the same one.
  base::fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(base::Errorf("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0 here, which asks the kernel for an unused port; getsockname then
  // overwrites addr with the one it chose.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(base::Errorf("bind: {}", std::strerror(errno)));
  }
  return ntohs(addr.sin_port);
}

// The response header through which each registry names its own
// directory. The port is free only when it is chosen: another registry
// started at the same moment may take it first, and a check that only
// connects would then take that registry for this one.
constexpr std::string_view kIdentityHeader = "X-Qob-Test-Registry";

// True when the server on port answers GET /v2/ (with any status) with the
// identity header naming id.
bool Serves(int port, const std::string& id) {
  base::fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // A generous bound for a server that accepts and never answers.
  const timeval limit{.tv_sec = 10, .tv_usec = 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  const std::string request = "GET /v2/ HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL turns a connection the peer has closed into an error return; a SIGPIPE would by
  // default end the whole test process.
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return false;
  }
  std::string head;
  char buf[4096];
  // Reads until the blank line that ends the headers, the end of the stream, an error or timeout,
  // or 64 KiB. The receive timeout applies to each read, not to the whole reply.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // The line breaks on both sides make this match a whole header line: an id that is only the
  // beginning of another registry's id does not pass. The comparison is case-sensitive.
  return head.find(fmt::format("\r\n{}: {}\r\n", kIdentityHeader, id)) != std::string::npos;
}

// The paths and the id go into the YAML unquoted, so they must be plain scalars there. The auth
// section is a top-level key and can therefore simply be appended.
std::string Config(const std::string& storage, int port, const std::string& id,
                   const std::string& htpasswd) {
  std::string config = fmt::format(
      "version: 0.1\n"
      "log:\n  level: warn\n"
      "storage:\n  filesystem:\n    rootdirectory: {}\n  delete:\n    enabled: true\n"
      "http:\n  addr: 127.0.0.1:{}\n  secret: qob-test\n  headers:\n    {}: [{}]\n",
      storage, port, kIdentityHeader, id);
  if (!htpasswd.empty()) {
    config += fmt::format("auth:\n  htpasswd:\n    realm: qob-test\n    path: {}\n", htpasswd);
  }
  return config;
}

}  // namespace

struct Registry::State {
  std::string dir;  // storage, configuration and log
  std::string host;
  base::fs::UniqueFd log;
  base::exec::Process process;

  ~State() {
    // The process is collected before its directory is removed, so that it cannot write into the
    // tree during the removal.
    process.Signal(SIGTERM);
    (void)process.Wait();  // a registry stopped by SIGTERM reports the signal
    (void)base::fs::RemoveAll(dir);
  }
};

base::Result<Registry> Registry::Start(const Options& options) {
  base::Result<std::string> dir = qob::tests::support::MakeTempDir("", "qob-registry-");
  if (!dir) return std::unexpected(dir.error());
  // From here on the State owns the directory, so an early error return below removes it too.
  auto state = std::make_unique<State>();
  state->dir = *dir;
  base::Error last;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // Every attempt takes a new port and writes the configuration again, because the last one may
    // have been lost to another process.
    base::Result<int> port = FreePort();
    if (!port) return std::unexpected(port.error());
    const std::string config_file = state->dir + "/config.yml";
    if (base::Error err = base::fs::WriteFile(
            config_file,
            Config(state->dir + "/storage", *port, state->dir, options.htpasswd_file))) {
      return std::unexpected(err);
    }
    base::Result<base::fs::UniqueFd> log =
        base::fs::Open(state->dir + "/registry.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!log) return std::unexpected(log.error());
    state->log = std::move(*log);

    base::exec::Command cmd;
    cmd.path = std::string(kProgram);
    cmd.args = {"serve", config_file};
    cmd.env = base::exec::FromParent({"PATH", "HOME", "TMPDIR"});
    cmd.stdout_to = base::exec::Output::Fd(state->log.get());
    cmd.stderr_to = base::exec::Output::Fd(state->log.get());
    base::Result<base::exec::Process> process = base::exec::Process::Start(base::Background(), cmd);
    if (!process) return std::unexpected(process.error());
    state->process = std::move(*process);

    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // The directory name from mkdtemp is unique, which is what makes it usable as the identity.
      if (Serves(*port, state->dir)) {
        state->host = fmt::format("127.0.0.1:{}", *port);
        return Registry(std::move(state));
      }
      if (::kill(state->process.pid(), 0) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    state->process.Signal(SIGKILL);
    last = base::Errorf("docker-registry did not start on port {} (log: {})", *port,
                        state->dir + "/registry.log");
    (void)state->process.Wait();
  }
  // Reached only when every attempt has failed; each of them set last, so the error names the last
  // port tried.
  return std::unexpected(last);
}

Registry::Registry(std::unique_ptr<State> state) : state_(std::move(state)) {}
Registry::Registry(Registry&&) noexcept = default;
// Assigning over a live Registry destroys its old State and so stops that registry. These members
// are defaulted here because destroying the unique_ptr needs the complete State.
Registry& Registry::operator=(Registry&&) noexcept = default;
Registry::~Registry() = default;

const std::string& Registry::host() const { return state_->host; }

std::string Registry::URL(std::string_view path) const {
  return fmt::format("http://{}{}", state_->host, path);
}

std::string Registry::LogFile() const { return state_->dir + "/registry.log"; }

}  // namespace qob::tests::support
