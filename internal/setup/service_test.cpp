/*
 * Checks how a service operation turns into a YAML service file. Three tests pass a host, a
 * package and an operation to renderService and look at the path, text or error that comes back;
 * one calls ServiceFile directly and one feeds single values to yamlString. Whole files are
 * compared with golden files read through testing::Golden, so a change to the layout needs the
 * expected text in testdata changed with it.
 */
#include "internal/setup/service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/setup/testutil.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::setup {
namespace {

// ConfigHome stays unset, so a test that does not set it expects the services directory under
// .config in UserHome.
Host LinuxHost() {
  return Host{.OS = "linux", .UserHome = "/home/u", .DataHome = "/home/u/.local/share"};
}

manifest::Operation ServiceOp(manifest::ServiceSpec svc) {
  return manifest::Operation{.Op = "service", .Service = std::move(svc)};
}

TEST(Service, RendersTheGoldenFileWithInitServiceAndPlaceholders) {
  Package pkg{.Name = "acme/db", .Version = "1.2.0", .StorePath = "/store/acme/db/1.2.0"};
  pkg.Manifest.Entrypoints = {{"db", "bin/db"}};
  auto r = renderService(LinuxHost(), pkg,
                         ServiceOp({.Entrypoint = "db",
                                    .Args = {"--data", "${data}/volumes", "--name=${name}"},
                                    .WorkingDir = "${data}",
                                    .Dirs = {"${data}/volumes", "${config}"},
                                    .Readiness = manifest::ServiceProbe{.TCP = "127.0.0.1:5432"}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->root, "/home/u/.config/brimo/services");
  // The lines below index files[0], so the test has to stop here when the list is empty.
  ASSERT_EQ(r->files.size(), 1u);
  EXPECT_EQ(r->files[0].Path, "/home/u/.config/brimo/services/db.yaml");
  EXPECT_EQ(r->files[0].Mode, 0644u);
  EXPECT_EQ(r->files[0].Data, testing::Golden("db.yaml"));
}

TEST(Service, FileWithoutDirsHasNoInitServiceAndEscapesValues) {
  manifest::ServiceSpec svc{
      .Name = "web",
      .Description = "Serves \"pages\"\\docs",
      .Entrypoint = "serve",
      .Readiness = manifest::ServiceProbe{.HTTP = "http://127.0.0.1:8080/${name}/health"},
      .Restart = "Always"};
  EXPECT_EQ(ServiceFile(svc, "acme/web", {.Bin = "/home/u/.local/bin/serve"}, ""),
            testing::Golden("web.yaml"));
}

TEST(Service, ConfigHomeAndManagedLinkAreUsed) {
  tests::support::TempDir bin;
  // A dangling link still counts: it is looked at without being followed.
  ASSERT_EQ(::symlink("/nowhere/serve", bin.Path("serve").c_str()), 0);
  Host host = LinuxHost();
  host.ConfigHome = "/cfg";
  Package pkg{.Name = "p", .Version = "1", .StorePath = "/store/p", .BinDir = bin.path()};
  auto r = renderService(host, pkg, ServiceOp({.Entrypoint = "serve"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files[0].Path, "/cfg/brimo/services/serve.yaml");
  EXPECT_NE(r->files[0].Data.find("    command: \"" + bin.path() + "/serve\"\n"),
            std::string::npos);
  // The spec carries no Description, so the expected text is made from the package name and the
  // entrypoint.
  EXPECT_NE(r->files[0].Data.find("    description: \"p (serve)\"\n"), std::string::npos);
}

TEST(Service, UnsupportedHostsAndMissingBlock) {
  Package pkg{.Name = "p"};
  // Each host differs from the Linux one in a single field, which shows that the OS or system mode
  // alone is enough for errUnsupportedHost.
  Host windows = LinuxHost();
  windows.OS = "windows";
  Host system = LinuxHost();
  system.System = true;
  for (const Host& h : {windows, system}) {
    auto r = renderService(h, pkg, ServiceOp({.Entrypoint = "x"}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), errUnsupportedHost));
  }
  auto r = renderService(LinuxHost(), pkg, manifest::Operation{.Op = "service"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no service block");
}

TEST(Service, YamlStringKeepsEveryValueOnItsLine) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\tx\ry", "\"l1\\nl2\\tx\\ry\""},
      {std::string("nul\0esc\x1b", 8), "\"nul\\x00esc\\x1B\""},
      {"del\x7f", "\"del\\x7F\""},
      {"nel\u0085", "\"nel\\u0085\""},
      {"ls\u2028ps\u2029", "\"ls\\u2028ps\\u2029\""},
      {"bad\xff", "\"bad\\uFFFD\""},
      {"caf\u00e9 \u65e5", "\"caf\u00e9 \u65e5\""},
  };
  for (const auto& c : cases) EXPECT_EQ(yamlString(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qob::setup
