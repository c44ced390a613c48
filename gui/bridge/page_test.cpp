// The page script in a real browser: headless chromium loads one document
// whose frames each get a stand-in of the program behind the native binding
// (testdata/host.js), the document-start script that InitScript writes for
// that frame's configuration, and the frame's cases (testdata/cases.js).
// Each frame reports its results to the top document, which the browser
// prints with its DOM.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/base64/base64.hpp"
#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/json.hpp"
#include "gui/bridge/session.hpp"
#include "tests/support/make_temp_dir.hpp"

namespace qob::gui::bridge {
namespace {

struct Frame {
  std::string name;
  std::string host_mode;  // window.hostMode of the stand-in
  PageConfig config;
  bool twice = false;  // the document-start script runs twice
};

const std::vector<Frame>& frames() {
  static const std::vector<Frame> f = {
      {"main",
       "",
       {.transport = "inline", .origin = "zorvik://app", .defaultTimeoutMs = 1000},
       true},
      {"nobinding", "no-binding", {}},
      {"wrongnonce", "wrong-nonce", {.handshakeTimeoutMs = 100}},
      {"version", "", {.protocolOverride = 2}},
      {"passthrough", "", {.external = "passthrough"}},
      {"native", "", {.transport = "native"}},
      {"console", "", {.forwardConsole = true, .selftest = true}},
  };
  return f;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  ASSERT_TRUE(out.good()) << path;
}

std::string readTestdata(const std::string& name) {
  base::Result<std::string> text = base::fs::ReadFile("testdata/" + name);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

// A script element holding code, which must not end the element itself.
std::string inlineScript(const std::string& code) {
  EXPECT_EQ(code.find("</script"), std::string::npos) << code;
  return "<script>" + code + "</script>";
}

class PageScriptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base::Result<std::string> dir = qob::tests::support::MakeTempDir("", "page-script-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    // The scripts are written into each frame rather than loaded from
    // files: the browser's virtual time does not wait for a frame's file
    // loads, and a busy machine then dumped the page before they ran.
    const std::string host = readTestdata("host.js"), cases = readTestdata("cases.js");
    std::string names, iframes;
    for (const Frame& f : frames()) {
      const std::string init = InitScript(f.config);
      std::string doc = inlineScript("window.hostMode='" + f.host_mode + "'");
      doc += inlineScript(host);
      for (int i = 0; i < (f.twice ? 2 : 1); ++i) doc += inlineScript(init);
      doc += inlineScript(cases);
      doc += inlineScript("runCases('" + f.name + "')");
      iframes += "<iframe srcdoc=\"" + htmlEscape(doc) + "\"></iframe>\n";
      names += (names.empty() ? "" : ",") + ("'" + f.name + "'");
    }
    writeFile(dir_ + "/index.html",
              "<!DOCTYPE html><html><body><pre id=\"out\"></pre><script>\n"
              "var frames = [" +
                  names +
                  "], got = {};\n"
                  // Virtual time leaps to the budget's end once no timer is pending, even while
                  // a frame still waits on work the browser does not count (a blob read, a
                  // stream). This tick keeps a timer pending until every frame has reported,
                  // so the budget is spent in small steps that real time has to keep up with.
                  "var tick = setInterval(function () {}, 10);\n"
                  "function report(name, results) {\n"
                  "  got[name] = results;\n"
                  "  if (Object.keys(got).length !== frames.length) return;\n"
                  "  clearInterval(tick);\n"
                  "  document.getElementById('out').textContent = btoa(JSON.stringify(got));\n"
                  "}\n</script>\n" +
                  iframes + "</body></html>\n");

    // Virtual time runs the pages' timers without waiting for them.
    std::string dom;
    base::Error err = base::exec::CombinedOutput(
        base::Background(),
        base::exec::Command{
            .path = "/usr/bin/chromium",
            .args = {"--headless", "--no-sandbox", "--disable-gpu",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--no-first-run", "--user-data-dir=" + dir_ + "/profile",
                     "--virtual-time-budget=60000", "--dump-dom", "file://" + dir_ + "/index.html"},
            .env = base::exec::Environ()},
        &dom);
    ASSERT_FALSE(err) << err.message() << "\n" << dom;
    const std::string open = "<pre id=\"out\">";
    const std::size_t start = dom.find(open);
    ASSERT_NE(start, std::string::npos) << dom;
    const std::size_t end = dom.find("</pre>", start);
    const std::string encoded = dom.substr(start + open.size(), end - start - open.size());
    ASSERT_FALSE(encoded.empty()) << "not every frame reported:\n" << dom;
    std::optional<std::string> decoded = base::base64::Decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    results_ = new base::json::Value(base::json::Value::parse(*decoded));
  }
  static void TearDownTestSuite() {
    delete results_;
    results_ = nullptr;
    if (!dir_.empty()) (void)base::fs::RemoveAll(dir_);
  }

  static std::string dir_;
  static base::json::Value* results_;
};
std::string PageScriptTest::dir_;
base::json::Value* PageScriptTest::results_ = nullptr;

// One browser serves every frame, so the frames are one table.
TEST_F(PageScriptTest, PassesEveryCaseOfEveryFrame) {
  ASSERT_NE(results_, nullptr);
  for (const Frame& f : frames()) {
    ASSERT_TRUE(results_->contains(f.name)) << f.name;
    const base::json::Value& cases = (*results_)[f.name];
    EXPECT_FALSE(cases.empty()) << f.name;
    for (const auto& [name, result] : cases.items())
      EXPECT_EQ(result, "ok") << f.name << ": " << name;
  }
}

}  // namespace
}  // namespace qob::gui::bridge
