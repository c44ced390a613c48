/*
 * Signs Mach-O files in place by running the codesign and security command-line tools. SignFiles
 * picks the regular Mach-O files out of its paths, has unlock prepare the keychain once, then for
 * each file either keeps it, when signedAlready finds the wanted identifier and certificate, or
 * passes it to signOne. Tools are started through the signer's runner, which New sets to
 * execRunner unless the caller supplies another. signOne works on a temporary copy and renames it
 * over the file after signing and verifying succeed.
 */
#include "internal/macsign/macsign.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/base/exec.hpp"
#include "core/base/fs.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/root.hpp"
#include "core/base/unicode.hpp"

namespace qob::macsign {

namespace {

const RE2& Sha1Hex() {
  static const RE2 kSha1Hex("^[0-9A-Fa-f]{40}$", RE2::Quiet);
  return kSha1Hex;
}

std::string Trimmed(const std::string& text) { return std::string(base::TrimSpace(text)); }

// The text as the keychain tool's interactive mode reads one word: in
// double quotes, with a backslash before every backslash and double quote.
std::string QuoteForSecurity(std::string_view text) {
  std::string out = "\"";
  // For example, a"b\c becomes "a\"b\\c".
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string TrimQuotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

uint32_t BigEndian32(const unsigned char* p) {
  // Each byte is widened before the shift, since an unsigned char would otherwise promote to int,
  // where 0xFE << 24 does not fit. The bytes CA FE BA BE give 0xCAFEBABE.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Copies the bytes of source into the open file dest.
base::Error CopyInto(const std::string& source, int dest, const std::string& dest_path) {
  base::Result<base::fs::UniqueFd> in = base::fs::OpenRead(source);
  if (!in) return in.error();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fs::MakePathError("read", source, errno);
    }
    if (n == 0) break;
    if (base::Error err = base::fs::WriteAll(dest, std::string_view(buf, n), dest_path)) {
      return err;
    }
  }
  return in->Close(source);
}

}  // namespace

base::Error Config::Validate() const {
  if (Identity.empty()) return {};
  if (!RE2::FullMatch(Identity, Sha1Hex())) {
    return base::Errorf("identity must be the certificate's SHA-1 (40 hex digits), got {}",
                        base::Quote(Identity));
  }
  // unlock returns early when no keychain is set, so the password file would never be read.
  if (!KeychainPasswordFile.empty() && Keychain.empty()) {
    return base::Errorf("keychain_password_file needs keychain");
  }
  // The prefix ends up in the identifier that signedAlready searches for between double quotes, so
  // a quote in it would spoil the match.
  if (IdentifierPrefix.find_first_of(" \t\n\"") != std::string::npos) {
    return base::Errorf("identifier_prefix {} must not contain spaces or quotes",
                        base::Quote(IdentifierPrefix));
  }
  return {};
}

RunResult execRunner(const base::Context& ctx, const std::string& program,
                     const std::vector<std::string>& args,
                     const std::optional<std::string>& input) {
  base::exec::Command cmd{.path = program, .args = args};
  cmd.env = base::exec::Environ();
  if (input) cmd.stdin_from = base::exec::Input::Bytes(*input);
  RunResult out;
  out.Err = base::exec::CombinedOutput(ctx, std::move(cmd), &out.Output);
  return out;
}

Signer New(Config cfg, Runner run) {
  Signer s;
  // signedAlready looks for the identity in upper-cased output, so a lower-case one would not be
  // found and files already signed would be signed again on each run.
  cfg.Identity = base::ToUpper(cfg.Identity);
  if (cfg.IdentifierPrefix.empty()) cfg.IdentifierPrefix = kDefaultIdentifierPrefix;
  s.cfg_ = std::move(cfg);
  s.run_ = run ? std::move(run) : Runner(execRunner);
  return s;
}

bool IsMachO(const std::string& path) {
  // Non-blocking, so that a FIFO cannot hold the caller.
  base::Result<base::fs::UniqueFd> fd = base::fs::OpenRead(path, O_NONBLOCK);
  if (!fd) return false;
  unsigned char head[8];
  size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::read(fd->get(), head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof head) return false;
  const uint32_t magic = BigEndian32(head);
  switch (magic) {
    // Both byte orders of the 32-bit and 64-bit magic are listed, because the head is read as
    // big-endian: FEEDFACF stored little-endian arrives as CFFAEDFE.
    case 0xFEEDFACE:
    case 0xFEEDFACF:
    case 0xCEFAEDFE:
    case 0xCFFAEDFE:
      return true;
    case 0xCAFEBABE:
    case 0xCAFEBABF: {
      // Java class files share this magic; their next word is far larger
      // than any architecture count.
      const uint32_t count = BigEndian32(head + 4);
      // A file for two architectures has 00 00 00 02 here and passes; a Java 8 class has 00 00 00
      // 34, which is 52, and is refused.
      return count >= 1 && count <= 19;
    }
    default:
      return false;
  }
}

base::Partial<Result> Signer::SignFiles(const base::Context& ctx,
                                        const std::vector<std::string>& paths) const {
  std::vector<std::string> candidates;
  for (const std::string& p : paths) {
    struct stat st;
    // lstat does not follow links, so a link is skipped and its target is signed only if listed
    // itself; missing paths are passed over without an error.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (IsMachO(p)) candidates.push_back(p);
  }
  Result result;
  if (!Enabled() || candidates.empty()) return {result, {}};
  if (base::Error err = unlock(ctx)) return {result, err};

  std::vector<base::Error> failures;
  // One file's failure is recorded and the loop goes on, so the result can list signed files
  // alongside an error.
  for (const std::string& f : candidates) {
    const std::string identifier = cfg_.IdentifierPrefix + base::path::Base(f);
    if (signedAlready(ctx, f, identifier)) {
      result.Kept.push_back(f);
      continue;
    }
    if (base::Error err = signOne(ctx, f, identifier)) {
      failures.push_back(base::Errorf("{}: {}", f, err));
      continue;
    }
    result.Signed.push_back(f);
  }
  return {result, base::Join(std::move(failures))};
}

base::Error Signer::unlock(const base::Context& ctx) const {
  if (cfg_.Keychain.empty()) return {};
  RunResult listed = run_(ctx, kSecurity, {"list-keychains", "-d", "user"}, std::nullopt);
  if (listed.Err) {
    return base::Errorf("security list-keychains: {}: {}", listed.Err, Trimmed(listed.Output));
  }
  const std::string want = base::path::Clean(cfg_.Keychain);
  bool found = false;
  std::string_view rest = listed.Output;
  while (!rest.empty() && !found) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::string entry = TrimQuotes(base::TrimSpace(line));
    if (!entry.empty() && base::path::Clean(entry) == want) found = true;
  }
  if (!found) {
    return base::Errorf(
        "keychain {} is not in the user's keychain search list (\"security list-keychains -d user "
        "-s ...\"; the macos-codesign script's setup adds it)",
        cfg_.Keychain);
  }
  if (cfg_.KeychainPasswordFile.empty()) return {};

  base::Result<std::string> data = base::fs::ReadFile(cfg_.KeychainPasswordFile);
  if (!data) return base::Errorf("keychain password: {}", data.error());
  std::string password = std::move(*data);
  // Only line ends go; trailing spaces stay part of the password.
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
    password.pop_back();
  }
  // Sent on standard input rather than as arguments, which other processes could list.
  const std::string script = "unlock-keychain -p " + QuoteForSecurity(password) + " " +
                             QuoteForSecurity(cfg_.Keychain) + "\n";
  RunResult unlocked = run_(ctx, kSecurity, {"-i"}, script);
  if (unlocked.Err) {
    return base::Errorf("unlocking {}: {}: {}", cfg_.Keychain, unlocked.Err,
                        Trimmed(unlocked.Output));
  }
  // A zero exit of the interactive session is not taken as proof of unlocking, so the keychain
  // itself is asked.
  RunResult info = run_(ctx, kSecurity, {"show-keychain-info", cfg_.Keychain}, std::nullopt);
  if (info.Err) {
    return base::Errorf("keychain {} is still locked (wrong password in {}?): {}", cfg_.Keychain,
                        cfg_.KeychainPasswordFile, Trimmed(info.Output));
  }
  return {};
}

bool Signer::signedAlready(const base::Context& ctx, const std::string& file,
                           const std::string& identifier) const {
  RunResult shown = run_(ctx, kCodesign, {"-d", "-r-", file}, std::nullopt);
  if (shown.Err) return false;
  const bool names_identifier =
      shown.Output.find("identifier \"" + identifier + "\"") != std::string::npos;
  // The hash may be printed in lower case, so the whole output is upper-cased and the search text
  // is written in capitals.
  const bool names_identity =
      base::ToUpper(shown.Output).find("CERTIFICATE LEAF = H\"" + cfg_.Identity + "\"") !=
      std::string::npos;
  return names_identifier && names_identity;
}

base::Error Signer::signOne(const base::Context& ctx, const std::string& file,
                            const std::string& identifier) const {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return base::fs::MakePathError("stat", file, errno);

  // The copy is made and renamed over file by name in file's directory.
  base::Result<base::fs::Root> dir = base::fs::Root::Open(base::path::Dir(file));
  if (!dir) return dir.error();
  const std::string name = base::path::Base(file);
  // Made beside file, so the rename stays within one file system and replaces it in one step.
  // Until then file keeps its old contents, whichever step fails.
  base::Result<base::fs::Root::Temp> temp = dir->CreateTemp(".", "." + name + ".qob-sign-*");
  if (!temp) return temp.error();
  const std::string temp_path = dir->PathOf(temp->rel);
  bool renamed = false;
  // Removes the temporary file on every early return. It holds references, so it must be declared
  // after dir, temp and renamed, which then outlive it.
  struct Cleanup {
    const base::fs::Root& dir;
    const std::string& rel;
    const bool& done;
    ~Cleanup() {
      if (!done) (void)dir.Remove(rel);
    }
  } cleanup{*dir, temp->rel, renamed};

  base::Error copied = CopyInto(file, temp->fd.get(), temp_path);
  // The rename brings the copy's mode with it, so the permission bits are taken from file first;
  // 0100755 & 0777 is 0755.
  if (!copied && ::fchmod(temp->fd.get(), st.st_mode & 0777) != 0) {
    copied = base::fs::MakePathError("chmod", temp_path, errno);
  }
  // Closed even when the copy failed, and before codesign opens the path; the copy's error is
  // reported first.
  base::Error closed = temp->fd.Close(temp_path);
  if (copied) return copied;
  if (closed) return closed;

  // --force replaces a signature already there. The identifier is given explicitly, since codesign
  // could otherwise derive one from the temporary name.
  RunResult sign = run_(ctx, kCodesign,
                        {"--force", "--sign", cfg_.Identity, "--identifier", identifier,
                         "--timestamp=none", "--preserve-metadata=entitlements", temp_path},
                        std::nullopt);
  if (sign.Err) return base::Errorf("codesign: {}: {}", sign.Err, Trimmed(sign.Output));
  RunResult verify = run_(ctx, kCodesign, {"--verify", temp_path}, std::nullopt);
  if (verify.Err) {
    return base::Errorf("codesign --verify: {}: {}", verify.Err, Trimmed(verify.Output));
  }
  if (base::Error err = dir->Rename(temp->rel, name)) return err;
  // From here rel no longer names the copy, so Cleanup must not try to remove it.
  renamed = true;
  return {};
}

}  // namespace qob::macsign
