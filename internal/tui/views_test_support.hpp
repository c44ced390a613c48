#pragma once

// What the tests of the browse, registries and document views add to the
// shared fixtures (fake_test.hpp): a model in a window of a given size,
// panel texts without their styling, and a browsed registry level.

#include <string>
#include <string_view>

#include "internal/tui/fake_test.hpp"
#include "internal/tui/model.hpp"

namespace qob::tui::viewtest {

// styled without its SGR sequences (ESC [ ... m); any other escape stays,
// so that a test sees it.
inline std::string plain(std::string_view styled) {
  std::string out;
  for (std::size_t i = 0; i < styled.size(); ++i) {
    if (styled.compare(i, 2, "\x1b[") == 0) {
      std::size_t end = styled.find_first_not_of("0123456789;:", i + 2);
      if (end != std::string_view::npos && styled[end] == 'm') {
        i = end;
        continue;
      }
    }
    out += styled[i];
  }
  return out;
}

// A model of opts in a window of width by height.
inline model newSizedModel(const Options& opts, int width = 100, int height = 30) {
  model m = newModel(base::Background(), opts);
  Update(m, term::WindowSizeMsg{.Width = width, .Height = height});
  return m;
}

// A registry level with a namespace, repositories and tags, details of
// the tag under the cursor, and a hidden signature tag.
inline model browseModel(const std::string& theme, int width = 100, int height = 30) {
  Options o{.Path = "reg.example/team/app", .StartView = "browse", .Theme = theme};
  o.Registries = {{.Name = "work", .Path = "reg.example/team", .Host = "reg.example"}};
  o.Browse = [](const base::Context&, std::string_view) -> base::Result<ociclient::BrowseResult> {
    return ociclient::BrowseResult{
        .Entries = {{.Name = "docs"}, {.Name = "plugin", .IsRepository = true}},
        .Tags = std::vector<std::string>{"1.0.0", "1.1.0", "latest",
                                         "sha256-" + std::string(64, 'b') + ".sig"}};
  };
  o.Describe = [](const base::Context&, std::string_view,
                  std::string_view tag) -> base::Result<ociclient::TagDetails> {
    return ociclient::TagDetails{.Tag = std::string(tag),
                                 .Digest = "sha256:" + std::string(64, 'c'),
                                 .MediaType = "manifest",
                                 .PayloadBytes = 2411724,
                                 .Platforms = {"linux/amd64", "linux/arm64"},
                                 .Name = "app",
                                 .Version = tag == "latest" ? "1.1.0" : std::string(tag),
                                 .Type = "binary",
                                 .Description = "A small tool that does one thing well.",
                                 .License = "Apache-2.0",
                                 .Created = "2026-11-30T10:00:00Z",
                                 .Signature = tag != "1.0.0" ? ociclient::SignatureState::kValid
                                                             : ociclient::SignatureState::kNone};
  };
  o.DescribeRepo = [](const base::Context&,
                      std::string_view) -> base::Result<ociclient::RepositoryDetails> {
    ociclient::RepositoryDetails d;
    d.Description = "Plugins for the app";
    d.TagCount = 2;
    return d;
  };
  model m = newSizedModel(o, width, height);
  testing::settle(m, Init(m));
  testing::press(m, "j");
  testing::press(m, "j");
  testing::press(m, "j");  // on 1.1.0
  return m;
}

}  // namespace qob::tui::viewtest
