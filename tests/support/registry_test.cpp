/*
 * Checks the registry fixture from outside, with a bare socket client that knows only host and
 * port. One test follows a registry from its first answer to its end, the other starts it with a
 * password file and expects a request without credentials to be refused. Both need the
 * docker-registry program installed, and the second also htpasswd.
 */
#include "tests/support/registry.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/base/context.hpp"
#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::tests::support {
namespace {

// The status line of GET path on host ("127.0.0.1:port"), over plain HTTP/1.0.
std::string StatusLine(const std::string& host, const std::string& path) {
  const int port = std::stoi(host.substr(host.find(':') + 1));
  base::fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A refused connection gives an empty string, which the first test takes as the sign that the
  // registry has stopped.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  if (::write(fd.get(), request.data(), request.size()) < 0) return "";
  char buf[256];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  std::string reply(buf, n > 0 ? static_cast<size_t>(n) : 0);
  // Without a line break find gives npos, and the whole reply is returned.
  return reply.substr(0, reply.find("\r\n"));
}

TEST(Registry, ServesTheDistributionApiUntilDestroyed) {
  // Declared outside the block because the address is needed after the Registry is gone.
  std::string host;
  {
    base::Result<Registry> registry = Registry::Start();
    ASSERT_TRUE(registry) << registry.error().message();
    host = registry->host();
    EXPECT_EQ(registry->URL("/v2/"), "http://" + host + "/v2/");
    EXPECT_EQ(StatusLine(host, "/v2/"), "HTTP/1.0 200 OK");
  }
  EXPECT_EQ(StatusLine(host, "/v2/"), "");  // stopped: nothing listens
}

TEST(Registry, BasicAuthenticationFromAnHtpasswdFile) {
  // Declared before the registry, so it is destroyed after it and the password file exists as long
  // as the server runs.
  TempDir tmp;
  std::string entry;
  base::exec::Command htpasswd{.path = "/usr/bin/htpasswd", .args = {"-Bbn", "user", "pass"}};
  htpasswd.stdout_to = base::exec::Output::Capture(&entry);
  ASSERT_FALSE(base::exec::Run(base::Background(), htpasswd));
  base::Result<Registry> registry = Registry::Start({.htpasswd_file = tmp.Put("htpasswd", entry)});
  ASSERT_TRUE(registry) << registry.error().message();
  EXPECT_EQ(StatusLine(registry->host(), "/v2/"), "HTTP/1.0 401 Unauthorized");
}

}  // namespace
}  // namespace qob::tests::support
