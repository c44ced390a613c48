#include "internal/setup/desktop.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"
#include "internal/setup/shelllink.hpp"

namespace qob::setup {
namespace {

// The extension of an icon path: from the last "." after the last "/", the
// dot included; empty without one.
std::string IconExt(std::string_view icon) {
  std::size_t slash = icon.rfind('/');
  std::size_t dot = icon.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(icon.substr(dot));
}

// What renderDesktopApp has worked out before it chooses by host.
struct App {
  std::string name;
  std::string target;
  std::string id;
  bool has_icon = false;
  std::string icon;  // the icon bytes
};

// The applications directory of a macOS host.
std::string ApplicationsDir(const Host& host) {
  return host.System ? "/Applications" : base::path::Join({host.UserHome, "Applications"});
}

// The data directory of a Linux or BSD host.
std::string DataDir(const Host& host) {
  if (!host.System) return host.DataHome;
  return host.OS == "linux" ? "/usr/share" : "/usr/local/share";
}

bool EntryHost(const Host& host) {
  return host.OS == "linux" || host.OS == "freebsd" || host.OS == "netbsd" || host.OS == "openbsd";
}

Rendered Bundle(const Host& host, const Package& pkg, const App& app) {
  const std::string apps = ApplicationsDir(host);
  const std::string contents = base::path::Join({apps, app.name + ".app", "Contents"});
  Rendered r{.root = apps};
  r.files.push_back({base::path::Join({contents, "Info.plist"}),
                     infoPlist(app.name, app.id, app.has_icon), 0644});
  r.files.push_back({base::path::Join({contents, "PkgInfo"}), "APPL????", 0644});
  r.files.push_back({base::path::Join({contents, "MacOS", "launcher"}),
                     macLauncher(app.name, pkg.Name, app.target), 0755});
  if (app.has_icon) {
    r.files.push_back({base::path::Join({contents, "Resources", "icon.icns"}), app.icon, 0644});
  }
  return r;
}

Rendered Entry(const Host& host, const manifest::Operation& op, const App& app) {
  const std::string data = DataDir(host);
  Rendered r{.root = data};
  std::string icon_path;
  if (app.has_icon) {
    icon_path =
        base::path::Join({data, "icons", app.id + base::ToLower(IconExt(opParam(op, "icon")))});
    r.files.push_back({icon_path, app.icon, 0644});
  }
  r.files.push_back({base::path::Join({data, "applications", app.id + ".desktop"}),
                     desktopEntry(app.name, opParam(op, "comment"), app.target, icon_path), 0644});
  return r;
}

// The identifier without "/" and with every run of other characters than
// ASCII letters, digits, "." and "-" as one "-", outer "." and "-" removed.
std::string safeID(std::string_view text) {
  static const RE2 appIDUnsafe("[^A-Za-z0-9.-]+");
  std::string id(text);
  std::replace(id.begin(), id.end(), '/', '.');
  RE2::GlobalReplace(&id, appIDUnsafe, "-");
  std::size_t first = id.find_first_not_of(".-");
  std::size_t last = id.find_last_not_of(".-");
  return first == std::string::npos ? "" : id.substr(first, last - first + 1);
}

}  // namespace

std::string productAppName(const Host& host, std::string_view name) {
  if (host.Product.empty() || name == host.Product) return std::string(name);
  return fmt::format("{} ({})", name, host.Product);
}

std::string productAppID(const Host& host, std::string_view id) {
  if (host.Product.empty()) return std::string(id);
  return fmt::format("{}.{}", id, safeID(host.Product));
}

std::string defaultAppID(std::string_view package) {
  return std::string(appIDPrefix) + safeID(package);
}

std::string xmlText(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    s.remove_prefix(r.size);
    switch (r.rune) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&#34;";
        continue;
      case '\'':
        out += "&#39;";
        continue;
      case '\t':
        out += "&#x9;";
        continue;
      case '\n':
        out += "&#xA;";
        continue;
      case '\r':
        out += "&#xD;";
        continue;
      default:
        break;
    }
    bool allowed = r.valid && r.rune >= 0x20 && r.rune != 0xFFFE && r.rune != 0xFFFF;
    base::AppendRune(out, allowed ? r.rune : 0xFFFD);
  }
  return out;
}

std::string infoPlist(std::string_view name, std::string_view id, bool has_icon) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  auto entry = [&](std::string_view key, std::string_view value) {
    out += fmt::format("\t<key>{}</key>{}\n", key, value);
  };
  const std::string name_value = "<string>" + xmlText(name) + "</string>";
  entry("CFBundleName", name_value);
  entry("CFBundleDisplayName", name_value);
  entry("CFBundleIdentifier", "<string>" + xmlText(id) + "</string>");
  entry("CFBundleExecutable", "<string>launcher</string>");
  if (has_icon) entry("CFBundleIconFile", "<string>icon</string>");
  entry("CFBundlePackageType", "<string>APPL</string>");
  entry("CFBundleShortVersionString", "<string>1.0</string>");
  entry("CFBundleVersion", "<string>1</string>");
  entry("LSMinimumSystemVersion", "<string>11.0</string>");
  entry("NSHighResolutionCapable", "<true/>");
  return out + "</dict>\n</plist>\n";
}

std::string shQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string macLauncher(std::string_view name, std::string_view package, std::string_view target) {
  const std::string base = base::path::Base(target);
  const std::string alert = fmt::format(
      "display alert {} message {}", base::Quote(fmt::format("{} is not installed", name)),
      base::Quote(fmt::format("{} starts {} from the qob package {}. Install it again "
                              "with: qob install {}",
                              name, base, package, package)));
  return fmt::format(
      "#!/bin/sh\n"
      "# Written by \"qob setup\" (desktop-app operation of {}). Do not edit:\n"
      "# \"qob setup apply\" rewrites or removes it.\n"
      "TARGET={}\n"
      "if [ ! -x \"$TARGET\" ]; then\n"
      "\tosascript -e {} >/dev/null\n"
      "\texit 1\n"
      "fi\n"
      "exec \"$TARGET\" \"$@\"\n",
      package, shQuote(target), shQuote(alert));
}

std::string desktopValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string desktopExecQuote(std::string_view s) {
  std::string quoted = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"' || c == '`' || c == '$') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string desktopEntry(std::string_view name, std::string_view comment, std::string_view target,
                         std::string_view icon) {
  std::string out =
      "[Desktop Entry]\n"
      "# Written by \"qob setup\". Do not edit: \"qob setup apply\" rewrites or removes it.\n"
      "Type=Application\n";
  out += "Name=" + desktopValue(name) + "\n";
  if (!comment.empty()) out += "Comment=" + desktopValue(comment) + "\n";
  out += "Exec=" + desktopExecQuote(target) + "\n";
  if (!icon.empty()) out += "Icon=" + desktopValue(icon) + "\n";
  return out + "Terminal=false\nCategories=Development;\n";
}

std::string winJoin(const std::vector<std::string_view>& elements) {
  std::string out;
  for (std::string_view e : elements) {
    std::string part(e);
    std::replace(part.begin(), part.end(), '/', '\\');
    std::size_t first = part.find_first_not_of('\\');
    if (first == std::string::npos) continue;
    part = part.substr(first, part.find_last_not_of('\\') - first + 1);
    if (!out.empty()) out += '\\';
    out += part;
  }
  return out;
}

std::string desktopRoot(const Host& host) {
  if (host.OS == "darwin") return ApplicationsDir(host);
  if (EntryHost(host)) return DataDir(host);
  if (host.OS != "windows") return {};
  const std::string& base_dir = host.System ? host.ProgramData : host.AppData;
  if (base_dir.empty()) return {};
  return winJoin({base_dir, "Microsoft", "Windows", "Start Menu", "Programs"});
}

base::Result<Rendered> renderStartMenuShortcut(const Host& host, const Package& pkg,
                                               const manifest::Operation& op) {
  const std::string& base_dir = host.System ? host.ProgramData : host.AppData;
  if (base_dir.empty()) {
    return std::unexpected(base::NewError("%APPDATA%/%ProgramData% is not set"));
  }
  const std::string root = desktopRoot(host);
  const std::string& dir = pkg.CurrentDir.empty() ? pkg.StorePath : pkg.CurrentDir;
  auto entry = pkg.Manifest.Entrypoints.find(opParam(op, "entrypoint"));
  const std::string entry_path =
      entry == pkg.Manifest.Entrypoints.end() ? std::string() : entry->second;
  const std::string icon = opParam(op, "icon");
  shellLink link{.Target = winJoin({dir, "payload", entry_path}),
                 .WorkingDir = winJoin({dir, "payload"}),
                 .Description = opParam(op, "comment"),
                 .IconPath = base::EqualFold(IconExt(icon), ".ico")
                                 ? winJoin({dir, "payload", icon})
                                 : std::string()};
  auto data = link.encode();
  if (!data) return std::unexpected(data.error());
  return Rendered{
      .root = root,
      .files = {
          File{winJoin({root, productAppName(host, opParam(op, "name")) + ".lnk"}), *data, 0644}}};
}

base::Result<Rendered> renderDesktopApp(const Host& host, const Package& pkg,
                                        const manifest::Operation& op) {
  App app{.name = productAppName(host, opParam(op, "name")),
          .target = pkg.entrypointCommand(opParam(op, "entrypoint"))};
  app.id = opParam(op, "id");
  if (app.id.empty()) app.id = defaultAppID(pkg.Name);
  app.id = productAppID(host, app.id);
  const std::string icon = opParam(op, "icon");
  if (!icon.empty()) {
    auto data = base::fs::ReadFile(base::path::Join({pkg.StorePath, "payload", icon}));
    if (!data) return std::unexpected(base::Errorf("read icon: {}", data.error()));
    app.has_icon = true;
    app.icon = std::move(*data);
  }
  if (host.OS == "darwin") return Bundle(host, pkg, app);
  if (EntryHost(host)) return Entry(host, op, app);
  if (host.OS == "windows") return renderStartMenuShortcut(host, pkg, op);
  return std::unexpected(errUnsupportedHost);
}

DesktopRunner& desktopRunner() {
  static DesktopRunner runner = [](const std::string& tool, const std::vector<std::string>& args) {
    (void)base::exec::Run(base::Background(), base::exec::Command{.path = tool, .args = args});
  };
  return runner;
}

void RefreshDesktop(const std::string& path) {
  if (!path.ends_with(".app")) return;
  desktopRunner()(std::string(lsregisterPath), {"-f", path});
}

}  // namespace qob::setup
