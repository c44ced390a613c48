// The services layer and the entry point for services: which runner files an
// image gets, with Linux system paths, and the declarations it refuses.

#include "internal/image/services.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/exec.hpp"
#include "internal/image/builder.hpp"
#include "internal/image/test_util.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::image {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tests::support::TempDir;

// Builds a package manifest with one "service" operation per spec. The type is set to "pkg"
// because serviceEntrypoint looks for the runner only in packages of that type.
manifest::Manifest Pkg(const std::string& name, std::map<std::string, std::string> entrypoints,
                       std::vector<manifest::ServiceSpec> services) {
  manifest::Manifest m = tests::support::TestManifest(name, "2.0");
  m.Type = "pkg";
  m.Entrypoints = std::move(entrypoints);
  for (manifest::ServiceSpec& s : services) {
    m.Operations.push_back({.Op = "service", .Service = std::move(s)});
  }
  return m;
}

// Fixture for the two service operations of the builder. Tests change recipe_ after b_ was built
// from it and the builder sees the change, so recipe_ must outlive b_ and is declared first. tmp_
// comes before both because the staging layout lies in it.
class ServicesTest : public ::testing::Test {
 protected:
  ServicesTest() : b_(recipe_, {}) {
    recipe_.Name = "zorvik-images/web";
    b_.binDir = "/usr/local/bin";
    b_.staging = layout(tmp_.Path("staging"));
  }

  // The error of servicesLayer for inputs made of packages.
  std::string LayerError(const std::vector<manifest::Manifest>& packages) {
    std::vector<input> inputs;
    for (const manifest::Manifest& m : packages) inputs.push_back({.m = m});
    base::Result<Layer> l = b_.servicesLayer(inputs);
    return l ? "" : l.error().message();
  }

  TempDir tmp_;
  recipe::Recipe recipe_;
  builder b_;
};

TEST_F(ServicesTest, LayerHoldsTheRunnerConfigurationAndOneFilePerService) {
  // The same service twice must still give a single file.
  recipe_.Image.Services = {"web", "web"};
  const manifest::Manifest web =
      Pkg("zorvik/web", {{"web", "bin/web"}},
          {{.Entrypoint = "web", .Args = {"--data", "${data}", "--conf", "${config}"}}});
  base::Result<Layer> l = b_.servicesLayer({{.m = web}});
  ASSERT_TRUE(l) << l.error().message();
  const std::string blob = b_.staging.blobPath(l->descriptor.digest);
  std::vector<std::string> names;
  // An entry's text begins with its path, followed by a space and further details that do not
  // matter here.
  for (const std::string& e : testing::LayerEntries(blob))
    names.push_back(e.substr(0, e.find(' ')));
  // The layer also has entries for the parent directories, each ahead of what it contains.
  EXPECT_THAT(names, ElementsAre("etc/", "etc/brimo/", "etc/brimo/brimo.yaml",
                                 "etc/brimo/services/", "etc/brimo/services/web.yaml"));

  // Unpacks the blob with the system's tar, so the contents are read by a program other than the
  // writer. An error converts to true, hence ASSERT_FALSE for success.
  ASSERT_FALSE(base::exec::Run(base::Background(),
                               {.path = "/bin/tar", .args = {"-xzf", blob, "-C", tmp_.path()}}));
  EXPECT_EQ(tmp_.Read("etc/brimo/brimo.yaml"),
            "# brimo configuration of the image zorvik-images/web, written by \"qob build\" for\n"
            "# image.services: it includes the service files beside it. Mounting\n"
            "# another brimo.yaml over this one replaces it -- include\n"
            "# \"services/*.yaml\" there to keep the image's services.\n"
            "version: 1\n"
            "includes:\n"
            "  - \"services/*.yaml\"\n");
  const std::string service = tmp_.Read("etc/brimo/services/web.yaml");
  // The generated header comes first and the rendered definition follows at "version: 1" with no
  // blank line between.
  EXPECT_THAT(
      service,
      StartsWith("# brimo service for zorvik/web 2.0, written by \"qob build\" into the image\n"
                 "# zorvik-images/web from the package's \"service\" install operation "
                 "(ADR-0029;\n"
                 "# image.services in the image recipe).\n"
                 "version: 1\n"));
  EXPECT_THAT(service, HasSubstr("command: \"/usr/local/bin/web\""));
  EXPECT_THAT(service, HasSubstr("- \"/var/lib/web\""));
  EXPECT_THAT(service, HasSubstr("- \"/etc/web\""));
}

TEST_F(ServicesTest, UnusableDeclarationsAreRefused) {
  recipe_.Image.Services = {"web"};
  // The first package gives no service name, so its entry point "web" serves as one; the second
  // sets the name outright. Both end up under the same key.
  EXPECT_EQ(LayerError({Pkg("a", {{"web", "w"}}, {{.Entrypoint = "web"}}),
                        Pkg("b", {{"web", "w"}}, {{.Name = "web", .Entrypoint = "web"}})}),
            "image service \"web\": declared by both a and b");
  EXPECT_EQ(LayerError({Pkg("a", {}, {})}),
            "image service \"web\": no package declares it (the packages declare no service)");
  // "web2" does not count as a match for "web", and the message lists the names sorted although
  // web2 was declared first.
  EXPECT_EQ(LayerError({Pkg("a", {{"web2", "w"}, {"api", "a"}},
                            {{.Entrypoint = "web2"}, {.Entrypoint = "api"}})}),
            "image service \"web\": no package declares it (declared: api, web2)");
  // The service is found by its name, but the entry point it refers to is "srv", which the package
  // does not have.
  EXPECT_EQ(LayerError({Pkg("a", {{"other", "o"}}, {{.Name = "web", .Entrypoint = "srv"}})}),
            "image service \"web\": a has no entrypoint \"srv\"");
  recipe_.Image.Services = {".."};
  // The declaration is found and its entry point exists, so the refusal comes from the directory
  // resolver, whose message is passed on without a prefix.
  EXPECT_EQ(LayerError({Pkg("a", {{"x", "x"}}, {{.Name = "..", .Entrypoint = "x"}})}),
            "core: application name \"..\" is not a valid directory name");
}

TEST_F(ServicesTest, TheRunnerBecomesTheEntryPointUnlessTheRecipeSetsOne) {
  const manifest::Manifest brimo = Pkg("zorvik/brimo", {{"brimo", "bin/brimo"}}, {});
  const manifest::Manifest web = Pkg("web", {{"web", "bin/web"}}, {{.Entrypoint = "web"}});
  struct Case {
    std::string name;
    recipe::ImageConfig image;
    std::vector<manifest::Manifest> packages;
    // The configuration starts out empty, so nullopt means that neither step set the field.
    std::optional<std::vector<std::string>> entrypoint, cmd;
    std::string err;
  };
  // The runner comes second in its case to show that its position does not matter. The case with
  // "/init" has no runner at all and still passes, because the recipe's entry point ends the check
  // early.
  const std::vector<Case> cases = {
      {"no services", {}, {web}, std::nullopt, std::nullopt, ""},
      {"runner", {.Services = {"web"}}, {web, brimo}, {{"/usr/local/bin/brimo"}}, {{"run"}}, ""},
      {"recipe command",
       {.Cmd = {"daemon"}, .Services = {"web"}},
       {brimo},
       {{"/usr/local/bin/brimo"}},
       {{"daemon"}},
       ""},
      {"recipe entry point",
       {.Entrypoint = {"/init"}, .Services = {"web"}},
       {web},
       {{"/init"}},
       std::nullopt,
       ""},
      {"no runner",
       {.Services = {"web"}},
       {web},
       std::nullopt,
       std::nullopt,
       "image services need brimo to run them: add the brimo package (e.g. zorvik/brimo) to "
       "packages, or set image.entrypoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recipe_.Image = c.image;
    std::vector<input> inputs;
    for (const manifest::Manifest& m : c.packages) inputs.push_back({.m = m});
    ociclient::ContainerConfig config;
    // The order matters: applyConfig puts the recipe's entry point and command in place, and
    // serviceEntrypoint then fills in only what the recipe left open. Both "/init" and "daemon"
    // come from this first step.
    ASSERT_FALSE(b_.applyConfig(config, {.OS = "linux", .Arch = "amd64"}));
    EXPECT_EQ(b_.serviceEntrypoint(config, inputs).message(), c.err);
    // After a refusal only the message counts, so the configuration is not compared.
    if (!c.err.empty()) continue;
    EXPECT_EQ(config.Entrypoint, c.entrypoint);
    EXPECT_EQ(config.Cmd, c.cmd);
  }
}

}  // namespace
}  // namespace qob::image
