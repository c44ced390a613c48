#pragma once

// What the tests of the browse, registries and document views add to the
// shared fixtures (fake_test.hpp): a model in a window of a given size,
// and panel texts without their styling.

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

}  // namespace qob::tui::viewtest
