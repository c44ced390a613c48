/*
 * Checks desktop rendering as pure data: a fixture puts icon files in a temporary store,
 * renderDesktopApp turns a Host, that package and an operation into in-memory files, and the tests
 * compare roots, paths, modes and bytes. The host is a plain struct, so macOS, Linux, BSD and
 * Windows output is checked on one machine. Many expected contents come from calling infoPlist,
 * macLauncher, desktopEntry or shellLink again, which proves the right arguments were passed;
 * golden files and literals pin the texts. The registration test swaps the process-wide runner and
 * puts it back.
 */
#include "internal/setup/desktop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/setup/shelllink.hpp"
#include "internal/setup/testutil.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::setup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the order of r.files, so ElementsAre on the result also pins the order in which files are
// rendered.
std::vector<std::string> Paths(const Rendered& r) {
  std::vector<std::string> out;
  for (const File& f : r.files) out.push_back(f.Path);
  return out;
}

// A package acme/editor in a temporary store with the entry point edit and
// an icon file.
struct Fixture {
  tests::support::TempDir store;
  Package pkg;
  Fixture() {
    // Icon parameters are relative to "payload" in the store, so tests name this file
    // "share/app.d/Logo.PNG". The upper-case extension shows that the rendered icon name is
    // lowered to ".png".
    store.Put("payload/share/app.d/Logo.PNG", "PNG bytes");
    // The only dot in this path is in the directory "app.d", before the last slash, so IconExt
    // must yield an empty extension and not ".d/logo".
    store.Put("payload/share/app.d/logo", "raw icon");
    store.Put("payload/share/app.ico", "ICO bytes");
    pkg = Package{.Name = "acme/editor", .Version = "1.0", .StorePath = store.path()};
    // Has to follow the assignment above, which replaces the whole Package, entry points included.
    pkg.Manifest.Entrypoints = {{"edit", "bin/edit"}};
  }
  // An empty argument leaves its parameter out. No "id" is set, so the identifier is derived from
  // the package name unless a test adds one.
  manifest::Operation Op(std::string icon = "", std::string comment = "") const {
    manifest::Operation op{.Op = "desktop-app",
                           .Params = {{"name", "Editor"}, {"entrypoint", "edit"}}};
    if (!icon.empty()) op.Params["icon"] = icon;
    if (!comment.empty()) op.Params["comment"] = comment;
    return op;
  }
};

TEST(Desktop, GoldenTexts) {
  EXPECT_EQ(infoPlist("Editor", "dev.zorvik.pkg.acme.editor", true), testing::Golden("Info.plist"));
  // The apostrophe reaches the script twice: in TARGET through shQuote, and in the alert through
  // the target's base name, which passes base::Quote and then shQuote.
  EXPECT_EQ(macLauncher("Editor", "acme/editor", "/home/u/.local/bin/it's-edit"),
            testing::Golden("launcher"));
  // Each special character of the target goes through both escaping passes: "$" ends as two
  // backslashes and "$", a backslash as four, and "%" as "%%".
  EXPECT_EQ(desktopEntry("Editor", "Edits \\ files", "/opt/a \"b\" `c` $d %e \\f",
                         "/home/u/.local/share/icons/dev.zorvik.pkg.acme.editor.png"),
            testing::Golden("editor.desktop"));
}

TEST(Desktop, MacBundle) {
  Fixture f;
  Host host{.OS = "darwin", .UserHome = "/Users/u"};
  auto plain = renderDesktopApp(host, f.pkg, f.Op());
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->root, "/Users/u/Applications");
  EXPECT_THAT(Paths(*plain),
              ElementsAre("/Users/u/Applications/Editor.app/Contents/Info.plist",
                          "/Users/u/Applications/Editor.app/Contents/PkgInfo",
                          "/Users/u/Applications/Editor.app/Contents/MacOS/launcher"));
  EXPECT_EQ(plain->files[0].Data.find("CFBundleIconFile"), std::string::npos);
  EXPECT_EQ(plain->files[1].Data, "APPL????");
  // The launcher is the bundle's CFBundleExecutable, so it needs the execute bits, unlike the 0644
  // files beside it.
  EXPECT_EQ(plain->files[2].Mode, 0755u);
  EXPECT_EQ(plain->files[2].Data,
            macLauncher("Editor", "acme/editor", f.store.Path("payload/bin/edit")));

  // UserHome stays set, which shows that a system host ignores it.
  host.System = true;
  auto icon = renderDesktopApp(host, f.pkg, f.Op("share/app.d/Logo.PNG"));
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->root, "/Applications");
  ASSERT_EQ(icon->files.size(), 4u);
  // The bundle's icon name is fixed, whatever the source extension; the bytes are copied without
  // conversion.
  EXPECT_EQ(icon->files[3].Path, "/Applications/Editor.app/Contents/Resources/icon.icns");
  EXPECT_EQ(icon->files[3].Data, "PNG bytes");
  EXPECT_EQ(icon->files[0].Data, infoPlist("Editor", "dev.zorvik.pkg.acme.editor", true));
}

TEST(Desktop, DesktopEntriesAndIconNames) {
  Fixture f;
  const struct {
    std::string os;
    bool system;
    // icon is the operation's parameter, data the expected root; an empty icon_file means that no
    // icon file and no Icon line are expected.
    std::string icon, data, icon_file;
  } cases[] = {
      {"linux", false, "share/app.d/Logo.PNG", "/home/u/.local/share",
       "/home/u/.local/share/icons/dev.zorvik.pkg.acme.editor.png"},
      {"linux", false, "share/app.d/logo", "/home/u/.local/share",
       "/home/u/.local/share/icons/dev.zorvik.pkg.acme.editor"},
      {"linux", true, "", "/usr/share", ""},
      {"freebsd", true, "", "/usr/local/share", ""},
      {"openbsd", true, "", "/usr/local/share", ""},
      {"netbsd", false, "", "/home/u/.local/share", ""},
  };
  for (const auto& c : cases) {
    Host host{.OS = c.os, .DataHome = "/home/u/.local/share", .System = c.system};
    auto r = renderDesktopApp(host, f.pkg, f.Op(c.icon, "An editor"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->root, c.data);
    const std::string entry = c.data + "/applications/dev.zorvik.pkg.acme.editor.desktop";
    if (c.icon_file.empty()) {
      EXPECT_THAT(Paths(*r), ElementsAre(entry));
    } else {
      EXPECT_THAT(Paths(*r), ElementsAre(c.icon_file, entry));
    }
    // The entry is last because the icon, when there is one, is pushed before it.
    EXPECT_EQ(r->files.back().Data,
              desktopEntry("Editor", "An editor", f.store.Path("payload/bin/edit"), c.icon_file));
  }
}

TEST(Desktop, StartMenuShortcut) {
  Fixture f;
  // The shortcut points below CurrentDir when it is set, while the icon is still read from
  // StorePath. The forward slashes must come out as backslashes.
  f.pkg.CurrentDir = "C:/Users/u/qob/current/acme/editor";
  f.pkg.Manifest.Entrypoints["edit"] = "bin/edit.exe";
  Host host{
      .OS = "windows", .AppData = "C:\\Users\\u\\AppData\\Roaming\\", .ProgramData = "C:\\PD"};
  auto r = renderDesktopApp(host, f.pkg, f.Op("share/app.ico", "An editor"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->root, "C:\\Users\\u\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs");
  ASSERT_EQ(r->files.size(), 1u);
  EXPECT_EQ(r->files[0].Path, r->root + "\\Editor.lnk");
  const std::string pkgdir = "C:\\Users\\u\\qob\\current\\acme\\editor\\payload";
  shellLink with_icon{.Target = pkgdir + "\\bin\\edit.exe",
                      .WorkingDir = pkgdir,
                      .Description = "An editor",
                      .IconPath = pkgdir + "\\share\\app.ico"};
  EXPECT_EQ(r->files[0].Data, with_icon.encode().value());
  // A .png icon sets no icon location but must still be readable.
  auto png = renderDesktopApp(host, f.pkg, f.Op("share/app.d/Logo.PNG"));
  ASSERT_TRUE(png);
  shellLink without_icon{.Target = pkgdir + "\\bin\\edit.exe", .WorkingDir = pkgdir};
  EXPECT_EQ(png->files[0].Data, without_icon.encode().value());

  // ProgramData is still set, but a per-user host must fail rather than fall back to it.
  host.AppData.clear();
  auto missing = renderDesktopApp(host, f.pkg, f.Op());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "%APPDATA%/%ProgramData% is not set");
  EXPECT_FALSE(base::Is(missing.error(), errUnsupportedHost));
}

// A product's private qob names every kind of entry after the product, so
// that two products of one package (and a plain qob beside them) never
// render one path; an entry named as its product keeps that name.
TEST(Desktop, AProductsEntriesCarryItsName) {
  Fixture f;
  const struct {
    Host host;
    // An empty want_name skips the content check, used for the shortcut, whose display name is
    // checked through its path.
    std::string product, want_path, want_name;
  } cases[] = {
      {{.OS = "linux", .DataHome = "/h/share"},
       "",
       "/h/share/applications/dev.zorvik.pkg.acme.editor.desktop",
       "Editor"},
      {{.OS = "linux", .DataHome = "/h/share"},
       "Acme Editor Beta",
       "/h/share/applications/dev.zorvik.pkg.acme.editor.Acme-Editor-Beta.desktop",
       "Editor (Acme Editor Beta)"},
      {{.OS = "linux", .DataHome = "/h/share"},
       "Editor",
       "/h/share/applications/dev.zorvik.pkg.acme.editor.Editor.desktop",
       "Editor"},
      {{.OS = "darwin", .UserHome = "/Users/u"},
       "Acme Editor Beta",
       "/Users/u/Applications/Editor (Acme Editor Beta).app/Contents/Info.plist",
       "Editor (Acme Editor Beta)"},
      {{.OS = "windows", .AppData = "C:\\A"},
       "Acme Editor Beta",
       "C:\\A\\Microsoft\\Windows\\Start Menu\\Programs\\Editor (Acme Editor Beta).lnk",
       ""},
  };
  f.pkg.CurrentDir = "C:/q/current/acme/editor";
  // In the third row name and product are both "Editor": the display name gets no suffix, yet the
  // identifier still gains ".Editor".
  for (const auto& c : cases) {
    Host host = c.host;
    host.Product = c.product;
    auto r = renderDesktopApp(host, f.pkg, f.Op());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->files.front().Path, c.want_path) << c.product;
    if (!c.want_name.empty()) {
      EXPECT_THAT(r->files.front().Data, HasSubstr(c.want_name)) << c.product;
    }
  }
  // With its own id the identifier carries the product too.
  manifest::Operation op = f.Op();
  op.Params["id"] = "com.acme.editor";
  auto r =
      renderDesktopApp({.OS = "darwin", .UserHome = "/Users/u", .Product = "Acme+Edit"}, f.pkg, op);
  ASSERT_TRUE(r);
  EXPECT_THAT(r->files.front().Data, HasSubstr("<string>com.acme.editor.Acme-Edit</string>"));
}

TEST(Desktop, UnsupportedHostAndUnreadableIcon) {
  Fixture f;
  Host solaris{.OS = "solaris"};
  auto r = renderDesktopApp(solaris, f.pkg, f.Op());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), errUnsupportedHost));
  // The icon is read before the host is chosen, so its error wins even on an unsupported OS.
  auto icon = renderDesktopApp(solaris, f.pkg, f.Op("share/none.png"));
  ASSERT_FALSE(icon);
  EXPECT_THAT(icon.error().message(), ::testing::StartsWith("read icon: open "));
}

TEST(Desktop, Quoting) {
  EXPECT_EQ(defaultAppID("acme/editor"), "dev.zorvik.pkg.acme.editor");
  EXPECT_EQ(defaultAppID("acme/my_tool"), "dev.zorvik.pkg.acme.my-tool");
  // "/" becomes "." and "__" becomes "-", giving "-x.-y.."; trimming the outer characters leaves
  // "x.-y", with the inner ".-" kept.
  EXPECT_EQ(defaultAppID("-x/__y.."), "dev.zorvik.pkg.x.-y");
  // The last three inputs, a control character, an invalid byte and a noncharacter, each become
  // one U+FFFD.
  EXPECT_EQ(xmlText("a&b<c>\"'\t\n\r\x01\xff\uFFFE"),
            "a&amp;b&lt;c&gt;&#34;&#39;&#x9;&#xA;&#xD;\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(shQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(desktopValue("a\\b\nc\rd"), "a\\\\b c d");
  EXPECT_EQ(desktopExecQuote("a\nb\tc"), "\"a\\nb\\tc\"");
  EXPECT_EQ(winJoin({"C:\\Users\\me\\AppData\\Roaming", "Microsoft", "Windows", "Start Menu",
                     "Programs"}),
            "C:\\Users\\me\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs");
  // Outer slashes go, so "/a/" gives "a"; elements that are empty or only separators add no extra
  // backslash.
  EXPECT_EQ(winJoin({"/a/", "", "\\\\", "b/c"}), "a\\b\\c");
}

TEST(Desktop, RefreshRegistersBundlesOnly) {
  std::vector<std::vector<std::string>> calls;
  // The runner is one static object shared by the process, and the replacement captures the local
  // calls by reference, so it must be restored before this test returns.
  DesktopRunner saved = desktopRunner();
  desktopRunner() = [&](const std::string& tool, const std::vector<std::string>& args) {
    std::vector<std::string> call{tool};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
  };
  RefreshDesktop("/Applications/Editor.app");
  RefreshDesktop("/home/u/.local/share/applications/x.desktop");
  RefreshDesktop("/home/u/.local/share/applications");
  desktopRunner() = saved;
  EXPECT_THAT(calls, ElementsAre(ElementsAre(std::string(lsregisterPath), "-f",
                                             "/Applications/Editor.app")));
}

}  // namespace
}  // namespace qob::setup
