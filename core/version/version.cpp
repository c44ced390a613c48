/*
 * Completes a program's version record and prints it as text or JSON. String, Short and JSON each
 * pass their input through Complete, so callers may hand over a partly filled Info; Run parses the
 * arguments and picks the output. Complete takes values already in the record first, then the
 * build metadata from the replaceable reader, then fixed defaults.
 */
#include "core/version/version.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/quote.hpp"

namespace qob::core::version {
namespace {

bool Unset(const std::string& v) { return v.empty() || v == "unknown"; }

// Only the exact text "true" marks a modified tree. A revision shorter than 7 characters is kept
// whole.
std::string ShortCommit(const std::string& revision, const std::string& modified) {
  std::string c = revision.substr(0, 7);
  if (modified == "true") c += "-dirty";
  return c;
}

void Print(base::Writer& w, const std::string& text) {
  (void)w.Write(text);
  (void)w.Flush();
}

}  // namespace

// Shared and mutable: Complete calls whatever is stored here at that moment, and treats an empty
// function as having no metadata.
BuildInfoReader readBuildInfo = RecordedBuildInfo;

// Clang is tested first because it defines __GNUC__ as well and would otherwise be reported as
// g++.
std::string ToolchainVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

// The macros describe the compile target, so a cross-compiled program reports the system it runs
// on, not the one that built it.
std::string BuildPlatform() {
#if defined(__APPLE__)
  const char* os = "darwin";
#elif defined(__linux__)
  const char* os = "linux";
#elif defined(__FreeBSD__)
  const char* os = "freebsd";
#elif defined(_WIN32)
  const char* os = "windows";
#else
  const char* os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  const char* arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  const char* arch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  const char* arch = "386";
#elif defined(__arm__)
  const char* arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  const char* arch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  const char* arch = "ppc64le";
#elif defined(__s390x__)
  const char* arch = "s390x";
#else
  const char* arch = "unknown";
#endif
  return fmt::format("{}/{}", os, arch);
}

Info Complete(const Info& in) {
  Info info = in;
  if (info.Compiler.empty()) info.Compiler = ToolchainVersion();
  // The size test guards the read of the second character. "v1.2.0" becomes "1.2.0", while "vnext"
  // and a lone "v" stay as they are.
  if (info.Version.size() > 1 && info.Version[0] == 'v' && info.Version[1] >= '0' &&
      info.Version[1] <= '9') {
    info.Version.erase(0, 1);
  }
  if (Unset(info.Commit) || Unset(info.BuildDate)) {
    std::optional<BuildInfo> build = readBuildInfo ? readBuildInfo() : std::nullopt;
    if (build) {
      std::string revision, time, modified;
      // The loop does not stop at a match, so the last of several settings with the same key wins.
      for (const BuildSetting& s : build->Settings) {
        if (s.Key == "vcs.revision") revision = s.Value;
        if (s.Key == "vcs.time") time = s.Value;
        if (s.Key == "vcs.modified") modified = s.Value;
      }
      // The "-dirty" suffix comes with the recorded revision alone; a commit already in the record
      // is not marked.
      if (Unset(info.Commit) && !revision.empty()) info.Commit = ShortCommit(revision, modified);
      if (Unset(info.BuildDate) && !time.empty()) info.BuildDate = time;
    }
  }
  // Defaults come after the metadata; filled in earlier, "unknown" would be indistinguishable from
  // a value given by the caller.
  if (info.Version.empty()) info.Version = "dev";
  if (info.Commit.empty()) info.Commit = "unknown";
  if (info.BuildDate.empty()) info.BuildDate = "unknown";
  if (info.Platform.empty()) info.Platform = BuildPlatform();
  return info;
}

std::string String(const Info& in) {
  const Info i = Complete(in);
  return fmt::format("{} version {}\ncommit: {}\nbuilt: {}\ncompiler: {} {}", i.Program, i.Version,
                     i.Commit, i.BuildDate, i.Compiler, i.Platform);
}

std::string Short(const Info& in) {
  const Info i = Complete(in);
  return fmt::format("{} ({}, built {})", i.Version, i.Commit, i.BuildDate);
}

std::string JSON(const Info& in) {
  const Info i = Complete(in);
  base::json::Value v = {{"program", i.Program},   {"version", i.Version},
                         {"commit", i.Commit},     {"build_date", i.BuildDate},
                         {"compiler", i.Compiler}, {"platform", i.Platform}};
  // A failed encoding gives an empty string, which Run prints as a bare newline.
  return base::json::Encode(v).value_or("");
}

int Run(const Info& info, const std::vector<std::string>& args, base::Writer& out,
        base::Writer& err) {
  const std::string usage = fmt::format("usage: {} version [--json]\n", info.Program);
  bool json = false;
  // Arguments are judged left to right and the first help word or unknown argument ends the run:
  // "--json -h" prints the usage, and "help extra" succeeds without looking at "extra". Output
  // waits until the loop is done, so a refusal leaves out untouched.
  for (const std::string& a : args) {
    if (a == "-h" || a == "-help" || a == "--help" || a == "help") {
      Print(out, usage);
      return 0;
    }
    if (a == "-json" || a == "--json") {
      json = true;
      continue;
    }
    Print(err, fmt::format("{} version: unexpected argument {}\n{}", info.Program, base::Quote(a),
                           usage));
    return 2;
  }
  if (json) {
    Print(out, JSON(info) + "\n");
    return 0;
  }
  // Newlines at the end, such as from a platform value, are stripped so that the output ends in
  // exactly one.
  std::string text = String(info);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  Print(out, text + "\n");
  return 0;
}

}  // namespace qob::core::version
