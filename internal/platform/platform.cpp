/*
 * Converts platform values to and from text, YAML and JSON, and compares them. Parse is the strict
 * way in for text, and UnmarshalYAML goes through it. FromJSON decodes member by member instead,
 * but shares ValidPart and the error wording with Parse. String is the way out, used by
 * MarshalYAML, FormatList and the error for a bad JSON part.
 */
#include "internal/platform/platform.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/quote.hpp"

namespace qob::platform {

std::string Platform::String() const {
  std::string text = OS + "/" + Arch;
  if (!Variant.empty()) text += "/" + Variant;
  return text;
}

bool Platform::Empty() const { return OS.empty() && Arch.empty(); }

// Symmetric but not transitive: linux/arm matches both linux/arm/v6 and linux/arm/v7, which do not
// match each other. It therefore cannot stand in for equality when grouping or removing
// duplicates.
bool Platform::Matches(const Platform& want) const {
  return OS == want.OS && Arch == want.Arch &&
         (Variant.empty() || want.Variant.empty() || Variant == want.Variant);
}

base::Result<base::yaml::Node> Platform::MarshalYAML() const {
  base::yaml::Node node;
  node.kind = base::yaml::Kind::kScalar;
  node.style = base::yaml::Style::kPlain;
  node.value = String();
  return node;
}

base::Error Platform::UnmarshalYAML(const base::yaml::Node& node) {
  std::string text;
  if (base::Error err = base::yaml::Decode(node, text)) return err;
  base::Result<Platform> parsed = Parse(text);
  if (!parsed) return parsed.error();
  *this = std::move(*parsed);
  return {};
}

// The parameter only selects the overload; its value is not read.
std::string_view YAMLTypeName(const Platform&) { return "platform.Platform"; }

// Compares with literal ranges, so the locale has no say and the bytes of non-ASCII characters are
// refused. The length is counted in bytes.
bool ValidPart(std::string_view part) {
  constexpr std::size_t kMaxPart = 64;
  if (part.empty() || part.size() > kMaxPart) return false;
  return std::ranges::all_of(part, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

namespace {

base::Error invalidPlatform(std::string_view text) {
  return base::Errorf("invalid platform {} (want os/arch[/variant])", base::Quote(text));
}

}  // namespace

// Splits at every slash and keeps empty pieces, so "linux//v7" has three parts and fails on the
// middle one, and "linux/arm/" fails on the last. The pieces are views into value and are copied
// into strings for the result.
base::Result<Platform> Parse(const std::string& value) {
  std::vector<std::string_view> parts;
  std::string_view rest = value;
  for (;;) {
    std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  bool ok = parts.size() == 2 || parts.size() == 3;
  for (std::string_view part : parts) ok = ok && ValidPart(part);
  if (!ok) return std::unexpected(invalidPlatform(value));
  Platform p{std::string(parts[0]), std::string(parts[1]), ""};
  if (parts.size() == 3) p.Variant = std::string(parts[2]);
  return p;
}

std::string FormatList(const std::vector<Platform>& platforms) {
  std::string text;
  for (const Platform& p : platforms) {
    if (!text.empty()) text += ", ";
    text += p.String();
  }
  return text;
}

// Chosen when the program is compiled, not by asking the running system. With its variant empty,
// the result matches every variant of the same system and architecture.
Platform Host() {
#if defined(__APPLE__)
  constexpr const char* kOS = "darwin";
#elif defined(__linux__)
  constexpr const char* kOS = "linux";
#elif defined(__FreeBSD__)
  constexpr const char* kOS = "freebsd";
#elif defined(_WIN32)
  constexpr const char* kOS = "windows";
#else
  constexpr const char* kOS = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  constexpr const char* kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr const char* kArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  constexpr const char* kArch = "386";
#elif defined(__arm__)
  constexpr const char* kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  constexpr const char* kArch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  // Big-endian 64-bit PowerPC does not meet this condition and ends up as "unknown".
  constexpr const char* kArch = "ppc64le";
#elif defined(__s390x__)
  constexpr const char* kArch = "s390x";
#else
  constexpr const char* kArch = "unknown";
#endif
  return Platform{.OS = kOS, .Arch = kArch, .Variant = ""};
}

base::json::Value ToJSON(const Platform& p) {
  base::json::Value value = base::json::Value::object();
  value["os"] = p.OS;
  value["arch"] = p.Arch;
  base::json::PutIfNotEmpty(value, "variant", p.Variant);
  return value;
}

base::Error FromJSON(const base::json::Value& value, Platform& out) {
  if (auto err = base::json::CheckRecord(value, "platform.Platform")) return err;
  // Members that are missing or null leave their field as it was; nothing
  // changes when a member has the wrong type.
  Platform decoded = out;
  if (base::Error err = base::json::Field(value, "os", decoded.OS)) return err;
  if (base::Error err = base::json::Field(value, "arch", decoded.Arch)) return err;
  if (base::Error err = base::json::Field(value, "variant", decoded.Variant)) return err;
  // Empty parts pass, because a member may be absent. The check sees the merged value: {"os":"lin
  // ux","arch":"arm64"} read over linux/arm/v7 is reported as "lin ux/arm64/v7".
  for (const std::string* part : {&decoded.OS, &decoded.Arch, &decoded.Variant}) {
    if (!part->empty() && !ValidPart(*part)) return invalidPlatform(decoded.String());
  }
  out = std::move(decoded);
  return {};
}

}  // namespace qob::platform
