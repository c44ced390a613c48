// qob attest: attach, list, show, verify and remove the attestations (in-toto
// statements as OCI referrers) of an image or package, and the verification
// report that every front end shows.

#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <variant>

#include "cmd/qob/attest.hpp"
#include "cmd/qob/commands.hpp"
#include "cmd/qob/help.hpp"
#include "cmd/qob/helpers.hpp"
#include "cmd/qob/local_state.hpp"
#include "cmd/qob/publish.hpp"
#include "cmd/qob/publish_attest.hpp"
#include "cmd/qob/trust.hpp"
#include "core/base/fs.hpp"
#include "core/base/json.hpp"
#include "core/base/quote.hpp"
#include "core/base/strings.hpp"
#include "core/base/unicode.hpp"
#include "core/trust/keyid.hpp"
#include "internal/attest/image.hpp"
#include "internal/attest/types.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/pkgops/ops.hpp"
#include "internal/trust/keys.hpp"
#include "internal/trust/pem.hpp"

namespace qob::cmd::qob {
namespace {

// Dispatches on the first word of the arguments to one function per subcommand, each of which
// parses its own flags before it opens the subject. Add, show, rm and the plain list open the
// subject with openAttestImage; all of these but add then read its rows through listAttestations,
// so they share one type filter and one newest-first order. verify and list --verify go through
// AttestationReport instead, which gets a status for each attestation, and only verify turns those
// statuses into a failing result. Nothing is kept between calls. Errors are given a kind (usage,
// not found, trust) on the way out, so callers should pass them on unchanged.
constexpr std::string_view kAttestUsage =
    "usage: qob attest <command> ...\n"
    "\n"
    "  add --type t --file f [--key k|--no-sign] [--platform p] <reference>\n"
    "                      attach an attestation (SBOM, provenance, scan, ...)\n"
    "  list [--type t | --verify] [--platform p] [--json] <reference>\n"
    "                      list the attestations on an image or package\n"
    "  show [--type t | <digest>] [--predicate | --summary [--json]] [-o file] [--platform p] "
    "<reference> [digest]\n"
    "                      print one attestation's in-toto statement, predicate, or summary\n"
    "  verify [--type t]... [--key file.pub]... [--allow-unsigned] [--platform p] [--json] "
    "<reference>\n"
    "                      check the attestations' subject and signature\n"
    "  rm [--yes] [--platform p] <reference> <digest>\n"
    "                      remove an attestation\n"
    "\n"
    "Types: spdx, cyclonedx, slsa, vuln, openvex, custom, or a predicate type URI.\n";

// These one-command synopses serve twice: ParseFlags gets them for its own messages, and the
// command returns them as the usage error when the argument count or the flag combination is
// wrong. A flag added to a command has to be added here and in kAttestUsage too.
constexpr std::string_view kAddUsage =
    "usage: qob attest add --type t --file f [--key k|--no-sign] [--password-stdin] [--platform "
    "p] [--json] <reference>";
constexpr std::string_view kListUsage =
    "usage: qob attest list [--type t] [--verify] [--platform p] [--json] <reference>";
constexpr std::string_view kShowUsage =
    "usage: qob attest show [--predicate | --summary [--json]] [-o file] [--platform p] (--type t "
    "<reference> | <reference> <digest>)";
constexpr std::string_view kVerifyUsage =
    "usage: qob attest verify [--type t]... [--key file]... [--allow-unsigned] [--platform p] "
    "[--json] <reference>";
constexpr std::string_view kRemoveUsage =
    "usage: qob attest rm [--yes] [--platform p] <reference> <digest>";

// Declares --platform with the same name, default and help for every subcommand. The returned
// reference gets its value when ParseFlags runs, so callers read it only afterwards and while fs
// is alive.
std::string& platformFlag(base::flags::FlagSet& fs) {
  return fs.String("platform", "",
                   "for a multi-platform image: work on this platform's manifest "
                   "(os/arch[/variant]) instead of the index");
}

// The platform of a --platform text; none for an empty one.
base::Result<std::optional<platform::Platform>> parsePlatform(const std::string& text) {
  // No platform is a valid answer, not an error: the empty optional goes on to attest::Open or
  // Ops::Attestations and stands for working on what the reference itself names.
  if (text.empty()) return std::nullopt;
  base::Result<platform::Platform> p = platform::Parse(text);
  if (!p) return std::unexpected(cliutil::Coded(cliutil::Kind::kUsage, p.error()));
  return *p;
}

// The predicate type URI of a --type value; exit code 2 for an unknown one.
base::Result<std::string> typeURI(const std::string& type) {
  base::Result<std::string> uri = attest::PredicateTypeURI(type);
  if (!uri) return std::unexpected(cliutil::Coded(cliutil::Kind::kUsage, uri.error()));
  return uri;
}

// Common entry of the commands that work on the subject directly. The reference is resolved and
// the platform text parsed before Open is called, so a mistyped platform ends as a usage error
// without opening anything. Only errors of Open go through ClassifyOCIError; the two earlier ones
// already carry what their helpers gave them.
base::Result<attest::Image> openAttestImage(const base::Context& ctx, const std::string& ref,
                                            const std::string& platform_text) {
  base::Result<std::string> resolved = ResolveReference(ref);
  if (!resolved) return std::unexpected(resolved.error());
  base::Result<std::optional<platform::Platform>> plat = parsePlatform(platform_text);
  if (!plat) return std::unexpected(plat.error());
  base::Result<attest::Image> image = attest::Open(ctx, *resolved, *plat, nullptr);
  if (!image) return std::unexpected(ClassifyOCIError(image.error()));
  return image;
}

// The subject's attestations (of the type when one is given), newest first.
base::Result<std::vector<attest::Attestation>> listAttestations(const base::Context& ctx,
                                                                attest::Image& image,
                                                                const std::string& type) {
  base::Result<std::vector<attest::Attestation>> rows = image.List(ctx);
  if (!rows) return std::unexpected(ClassifyOCIError(rows.error()));
  // The comparison is between full URIs, so a short name and the URI it stands for select the same
  // rows. An empty type skips the filter, which rm relies on to search attestations of all types.
  if (!type.empty()) {
    base::Result<std::string> uri = typeURI(type);
    if (!uri) return std::unexpected(uri.error());
    std::erase_if(*rows, [&](const attest::Attestation& a) { return a.PredicateType != *uri; });
  }
  // RFC 3339 texts sort in time order; an empty time sorts last.
  std::ranges::stable_sort(*rows, std::ranges::greater{}, &attest::Attestation::Created);
  return rows;
}

// The key add signs with and where it lives; none with --no-sign.
struct SigningKey {
  trust::KeyPair pair;
  // For --key this is the text the user passed, otherwise the place autoSignKey reports. It is
  // only shown, in the "signed with key" line of add.
  std::string where;
};

// Picks the key in a fixed order: --no-sign gives none, an explicit --key is loaded as named, and
// otherwise the auto-sign key of the pinned subject is used. Finding no auto-sign key is an error
// and never a silent fall back to an unsigned attestation; only --no-sign leads there.
base::Result<std::optional<SigningKey>> addSigningKey(const base::Context& ctx, bool no_sign,
                                                      const std::string& key, bool password_stdin,
                                                      const std::string& pinned) {
  if (no_sign) return std::nullopt;
  if (!key.empty()) {
    // Stays empty without --password-stdin and is handed to loadSigningKey like that. Stdin is
    // read on this branch alone, so the auto-sign path never consumes it.
    std::string passphrase;
    if (password_stdin) {
      base::Result<std::string> pw = ReadPassword(ctx, true);
      if (!pw) return std::unexpected(pw.error());
      passphrase = *pw;
    }
    base::Result<trust::KeyPair> pair = loadSigningKey(ctx, key, passphrase);
    if (!pair) return std::unexpected(pair.error());
    return SigningKey{*pair, key};
  }
  // The repository of the subject as resolved once, never the reference
  // expanded a second time.
  std::variant<AutoSignKey, autoSignKeyError> found = autoSignKey(ctx, pinned);
  // autoSignKey answers with either a key or an error struct. The error is wrapped in a text that
  // names the two flags that get the user past it, while the original cause stays at the end.
  if (auto* failed = std::get_if<autoSignKeyError>(&found)) {
    return std::unexpected(base::Errorf(
        "no signing key (pass --key, or --no-sign to attach it unsigned): {}", failed->err));
  }
  AutoSignKey& k = std::get<AutoSignKey>(found);
  return SigningKey{std::move(k.pair), std::move(k.where)};
}

// Content problems of add (the statement builder's refusals) are exit 2.
base::Error classifyAddError(const base::Error& err) {
  // The decision rests on fragments of the message text, because the error arrives with nothing
  // else that is looked at here. Whoever rewords one of these refusals has to change the fragment
  // as well, or the failure is classified as a registry error instead of a usage error.
  const std::string& text = err.message();
  for (std::string_view word : {"must be JSON", "predicate type", "subjects do not include"}) {
    if (text.find(word) != std::string::npos) return cliutil::Coded(cliutil::Kind::kUsage, err);
  }
  return ClassifyOCIError(err);
}

// Runs the checks that need only the command line and the local file first: flags, type, then
// content. After that it opens the subject, gets the key and attaches. A bad type or an unreadable
// file therefore fails before the subject is opened or a passphrase is asked for.
base::Error CmdAttestAdd(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("attest add");
  std::string& type = fs.String("type", "",
                                "predicate type: spdx, cyclonedx, slsa, vuln, openvex, custom or "
                                "a URI (may be omitted for a whole in-toto statement)");
  std::string& file = fs.String(
      "file", "", "the predicate (JSON), or a whole in-toto statement; - reads stdin (required)");
  std::string& key = fs.String("key", "",
                               "sign with this private key file or secret://name (default: the "
                               "repository's auto-sign key)");
  bool& password_stdin = fs.Bool(
      "password-stdin", false, "read the private key's passphrase from stdin, if it is encrypted");
  bool& no_sign = fs.Bool("no-sign", false, "attach it unsigned");
  bool& json = fs.Bool("json", false, "machine-readable output");
  std::string& plat = platformFlag(fs);
  if (base::Error err = ParseFlags(fs, args, kAddUsage)) return err;
  // --file is required, while a missing --type passes because a whole in-toto statement names its
  // own predicate type. --no-sign together with --key contradicts itself and is refused rather
  // than letting one win.
  if (fs.NArg() != 1 || file.empty() || (no_sign && !key.empty())) {
    return UsageError(std::string(kAddUsage));
  }
  // Stdin can be read to its end only once: with --file - the content would take it and leave
  // nothing for the passphrase.
  if (password_stdin && file == "-") {
    return UsageError("--password-stdin and --file - both need stdin");
  }
  // Left empty when --type is not given, and passed on empty in AddOptions, so that the type has
  // to come from the content.
  std::string uri;
  if (!type.empty()) {
    base::Result<std::string> u = typeURI(type);
    if (!u) return u.error();
    uri = *u;
  }
  base::Result<std::string> content = readAttestationContent(file);
  if (!content) return content.error();

  base::Result<attest::Image> image = openAttestImage(ctx, fs.Args()[0], plat);
  if (!image) return image.error();
  base::Result<std::optional<SigningKey>> signing =
      addSigningKey(ctx, no_sign, key, password_stdin, image->Name + "@" + image->Subject.digest);
  if (!signing) return signing.error();
  attest::AddOptions options{.Content = std::move(*content), .PredicateType = uri};
  // Key stays unset with --no-sign, and an unset Key is what makes the attachment unsigned. The
  // same optional chooses the last output line below, so the text matches what was asked of Add.
  if (*signing) options.Key = (*signing)->pair;
  base::Result<attest::Attestation> row = image->Add(ctx, options);
  if (!row) return classifyAddError(row.error());

  if (json) return PrintJSON(attest::ToJSON(*row));
  // The digest is taken from the returned row, not from the opened image, so the message names the
  // subject the attestation was really recorded for.
  std::string target = image->Name + "@" + row->Subject;
  if (!row->Platform.empty()) target += " (" + row->Platform + ")";
  std::string text =
      AsLine(fmt::format("attached {} attestation {} to {}",
                         attest::ShortPredicateType(row->PredicateType), row->Digest, target));
  if (*signing) {
    const trust::KeyPair& pair = (*signing)->pair;
    text += AsLine(fmt::format("signed with key {} ({}, {})", core::trust::ID(pair.Public).str(),
                               core::trust::Fingerprint(pair.Public), (*signing)->where));
  } else {
    text += AsLine("unsigned");
  }
  PrintOut(text);
  return {};
}

// Prints one main line per result, with status and type padded to 9 and 10 columns, and up to two
// indented lines below it for the summary and the error. Platform and key are appended only when
// present. The whole text is built first and printed in one call. It reports the statuses and does
// not judge them; that is left to verificationProblems.
void printAttestationResults(const std::vector<attest::Result>& results) {
  if (results.empty()) {
    PrintLine("no attestations found");
    return;
  }
  std::string text;
  for (const attest::Result& r : results) {
    std::string line = fmt::format("{:<9} {:<10} {}", r.Status,
                                   attest::ShortPredicateType(r.PredicateType), r.Digest);
    if (!r.Platform.empty()) line += "  " + r.Platform;
    if (!r.KeyID.empty()) line += fmt::format("  key={} {}", r.KeyID, r.Fingerprint);
    text += AsLine(line);
    if (r.Summary && !r.Summary->Text.empty()) text += AsLine("  " + r.Summary->Text);
    if (!r.Error.empty()) text += AsLine("  " + r.Error);
  }
  PrintOut(text);
}

// Prints the summary of an attestation; problem, when not empty, is why its
// statement does not stand for it, shown first as an invalid status.
base::Error printSummary(const attest::Summary& s, const std::string& problem) {
  std::vector<std::vector<std::string>> rows = {
      {"Kind", s.Kind}, {"Format", s.Format}, {"Summary", s.Text}};
  // Inserted at the front so that the warning stands above the claims it puts in doubt.
  if (!problem.empty()) rows.insert(rows.begin(), {"Status", "invalid: " + problem});
  if (s.Packages) rows.push_back({"Packages", std::to_string(*s.Packages)});
  // Walking Severities() instead of the map gives the rows that list's order rather than the
  // alphabetical one of the map. Zero counts are left out, and a severity that is not in
  // Severities() gets no row.
  for (const std::string& severity : attest::Severities()) {
    auto it = s.Vulnerabilities.find(severity);
    if (it != s.Vulnerabilities.end() && it->second > 0) {
      rows.push_back({"Vulnerabilities (" + severity + ")", std::to_string(it->second)});
    }
  }
  rows.push_back({"Builder", s.Builder});
  rows.push_back({"Build type", s.BuildType});
  rows.push_back({"Source", s.Source});
  // Drops the fields this kind of attestation does not have, which is why the rows above can be
  // added without a check. It looks at the second cell, so each row must have two.
  std::erase_if(rows, [](const std::vector<std::string>& row) { return row[1].empty(); });
  if (base::Error err = PrintTable({"FIELD", "VALUE"}, rows)) return err;
  for (const auto& [header, counts] :
       {std::pair{"LICENSE", &s.Licenses}, std::pair{"VEX STATUS", &s.VEX}}) {
    if (counts->empty()) continue;
    PrintLine("");
    if (base::Error err = PrintTable({header, "COUNT"}, CountRows(*counts))) return err;
  }
  return {};
}

// Tries the file as a public key in the project's own form first and as PEM second. When both
// fail, the caller sees the error of reading or of the PEM import, not that of the first attempt.
base::Result<trust::PublicKey> loadAnyPublicKey(const std::string& path) {
  base::Result<trust::PublicKey> key = trust::LoadPublicKey(path);
  if (key) return key;
  base::Result<std::string> data = base::fs::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  return trust::ImportPEM(*data);
}

// Has two separate paths. With --verify it prints the statuses of AttestationReport and succeeds
// whatever they are; without it, it lists the rows unverified, where SIGNED says only that a
// signature is there, not that its key is accepted.
base::Error CmdAttestList(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("attest list");
  std::string& type = fs.String("type", "", "only this predicate type");
  bool& verify = fs.Bool("verify", false,
                         "also verify each one against the keys accepted for the repository (the "
                         "report every UI shows); never fails on an untrusted one, unlike \"attest "
                         "verify\"");
  bool& json = fs.Bool("json", false, "machine-readable output");
  std::string& plat = platformFlag(fs);
  if (base::Error err = ParseFlags(fs, args, kListUsage)) return err;
  if (fs.NArg() != 1) return UsageError(std::string(kListUsage));
  const std::string& ref = fs.Args()[0];
  if (verify) {
    if (!type.empty()) {
      return UsageError("--verify lists every attestation; filter with --type without it");
    }
    // The empty key list stands for the keys accepted for the repository, the same default verify
    // uses when no --key is given.
    base::Result<pkgops::AttestationReport> report = AttestationReport(ctx, ref, plat, {});
    if (!report) return report.error();
    if (json) return PrintJSON(pkgops::ToJSON(*report));
    printAttestationResults(report->Attestations);
    return {};
  }
  base::Result<attest::Image> image = openAttestImage(ctx, ref, plat);
  if (!image) return image.error();
  base::Result<std::vector<attest::Attestation>> rows = listAttestations(ctx, *image, type);
  if (!rows) return rows.error();
  if (json) {
    // Created as an array explicitly, so a subject without attestations gives an empty JSON list
    // and not null. The "no attestations found" line is for text output only.
    base::json::Value out = base::json::Value::array();
    for (const attest::Attestation& row : *rows) out.push_back(attest::ToJSON(row));
    return PrintJSON(out);
  }
  if (rows->empty()) {
    PrintLine("no attestations found");
    return {};
  }
  std::vector<std::vector<std::string>> table;
  for (const attest::Attestation& row : *rows) {
    table.push_back({attest::ShortPredicateType(row.PredicateType), row.Signed ? "yes" : "no",
                     OrDash(row.Platform), row.Source, OrDash(row.Created), FormatSize(row.Size),
                     row.Digest});
  }
  return PrintTable({"TYPE", "SIGNED", "PLATFORM", "SOURCE", "CREATED", "SIZE", "DIGEST"}, table);
}

// bytes re-indented by two blanks with a final line feed when they are
// JSON; unchanged otherwise.
std::string indented(const std::string& bytes) {
  base::Result<base::json::Value> raw = base::json::Raw(bytes);
  if (!raw) return bytes;
  base::Result<std::string> text = base::json::Encode(*raw, {.escape_html = false});
  return text ? *text + "\n" : bytes;
}

// Selects one row, by digest or as the newest of a type, fetches its content, and prints either a
// summary or the document itself. No signature is checked on either path.
base::Error CmdAttestShow(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("attest show");
  std::string& type = fs.String(
      "type", "", "show the newest attestation of this predicate type instead of naming a digest");
  bool& predicate = fs.Bool("predicate", false, "print only the predicate (e.g. the SBOM itself)");
  bool& summary = fs.Bool("summary", false,
                          "print what it says instead: an SBOM's packages and licenses, a scan's "
                          "vulnerabilities by severity, ... (unverified: \"attest verify\" decides "
                          "trust)");
  bool& json = fs.Bool("json", false, "with --summary: machine-readable output");
  std::string& output = fs.String("o", "", "write to this file instead of stdout");
  std::string& plat = platformFlag(fs);
  if (base::Error err = ParseFlags(fs, args, kShowUsage)) return err;
  std::size_t want = type.empty() ? 2 : 1;
  // --summary prints its own table or JSON, so it excludes --predicate and -o, which concern the
  // document. --json has a meaning only together with --summary.
  if (fs.NArg() != want || (summary && (predicate || !output.empty())) || (json && !summary)) {
    return UsageError(std::string(kShowUsage));
  }
  const std::string& ref = fs.Args()[0];
  base::Result<attest::Image> image = openAttestImage(ctx, ref, plat);
  if (!image) return image.error();
  base::Result<std::vector<attest::Attestation>> rows = listAttestations(ctx, *image, type);
  if (!rows) return rows.error();
  std::optional<attest::Attestation> row;
  if (!type.empty()) {
    if (rows->empty()) {
      return cliutil::NotFoundf("no {} attestation on {}", type, ref);
    }
    // The front row is the newest one because listAttestations sorts by creation time in
    // descending order. Changing that order would change which attestation --type shows.
    row = rows->front();
  } else {
    row = attest::Find(*rows, fs.Args()[1]);
    if (!row) {
      return cliutil::NotFoundf("no attestation {} on {} (see \"qob attest list\")", fs.Args()[1],
                                ref);
    }
  }
  base::Result<attest::Content> content = image->Fetch(ctx, *row);
  if (!content) return ClassifyOCIError(content.error());

  if (summary) {
    std::optional<attest::Summary> s = attest::Summarize(content->Parsed);
    if (!s) {
      return cliutil::NotFoundf("qob cannot summarize a {} predicate (see the statement itself)",
                                content->Parsed.PredicateType);
    }
    // A statement about another subject says nothing about this one: its
    // summary is marked invalid, as list --verify and verify mark it.
    const std::string problem = attest::StatementProblem(*row, content->Parsed);
    // A mismatch is reported inside the output and the command still succeeds. The status and
    // error keys are added only then, so their absence means that StatementProblem found nothing.
    if (json) {
      base::json::Value out = attest::ToJSON(*s);
      if (!problem.empty()) {
        out["status"] = "invalid";
        out["error"] = problem;
      }
      return PrintJSON(out);
    }
    return printSummary(*s, problem);
  }
  std::string bytes = indented(predicate ? content->Parsed.Predicate : content->Statement);
  // An existing file at the output path is replaced.
  if (!output.empty()) return WriteFileAt(output, bytes, /*replace=*/true);
  // Write and Flush both hand their error back, so a full disk or a closed pipe fails the command
  // instead of leaving a cut-off document behind a successful exit.
  if (base::Error err = Stdout().Write(bytes)) return err;
  return Stdout().Flush();
}

// One problem text per verification failure, sorted (Algorithms of verify).
std::vector<std::string> verificationProblems(const std::vector<attest::Result>& results,
                                              const std::map<std::string, std::string>& required,
                                              bool allow_unsigned) {
  std::vector<std::string> problems;
  std::set<std::string> satisfied;
  for (const attest::Result& r : results) {
    if (r.Status == "invalid") {
      problems.push_back(
          fmt::format("{} {}: {}", attest::ShortPredicateType(r.PredicateType), r.Digest, r.Error));
    } else if (r.Status == "trusted" || (r.Status == "unsigned" && allow_unsigned)) {
      satisfied.insert(r.PredicateType);
    }
  }
  // The map pairs the URI, used for matching, with the user's own spelling, used in the message.
  for (const auto& [uri, as_written] : required) {
    if (!satisfied.contains(uri)) problems.push_back("no trusted " + as_written + " attestation");
  }
  // Without required types one satisfying attestation of any type is enough, and an empty result
  // list fails. A single invalid result gives two problems here: its own and this one.
  if (required.empty() && satisfied.empty()) problems.push_back("no trusted attestation");
  std::ranges::sort(problems);
  return problems;
}

// Collects the required types and the keys, gets the report, and lets verificationProblems decide.
// The results are printed before the verdict in both output forms, so a failing run still shows
// what was found.
base::Error CmdAttestVerify(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("attest verify");
  StringList types;
  fs.Var(types, "type", "require a trusted attestation of this predicate type (repeatable)");
  StringList key_files;
  fs.Var(key_files, "key",
         "accept signatures by this public key (.pub or PEM, repeatable; default: the keys "
         "accepted for the repository, \"qob trust known-keys\")");
  bool& allow_unsigned =
      fs.Bool("allow-unsigned", false, "let an unsigned attestation satisfy --type");
  std::string& plat = platformFlag(fs);
  bool& json = fs.Bool("json", false, "machine-readable output");
  if (base::Error err = ParseFlags(fs, args, kVerifyUsage)) return err;
  if (fs.NArg() != 1) return UsageError(std::string(kVerifyUsage));
  std::map<std::string, std::string> required;
  for (const std::string& t : types.values) {
    base::Result<std::string> uri = typeURI(t);
    if (!uri) return uri.error();
    // Keyed by URI, so a type given once by short name and once by URI is required only once; the
    // later spelling is the one shown in messages.
    required[*uri] = t;
  }
  std::vector<trust::PublicKey> keys;
  for (const std::string& path : key_files.values) {
    base::Result<trust::PublicKey> k = loadAnyPublicKey(path);
    // Loading stops at the first bad key file. Leaving it out and going on could end with an empty
    // list, which means the repository's accepted keys and not the ones the user named.
    if (!k)
      return cliutil::Codedf(cliutil::Kind::kUsage, "--key {}: {}", path, k.error().message());
    keys.push_back(*k);
  }
  base::Result<pkgops::AttestationReport> report = AttestationReport(ctx, fs.Args()[0], plat, keys);
  if (!report) return report.error();
  std::vector<std::string> problems =
      verificationProblems(report->Attestations, required, allow_unsigned);

  if (json) {
    base::json::Value out = base::json::Value::object();
    out["subject"] = report->Subject;
    out["ok"] = problems.empty();
    base::json::PutIfNotEmpty(out, "problems", problems);
    base::json::Value results = base::json::Value::array();
    for (const attest::Result& r : report->Attestations) results.push_back(attest::ToJSON(r));
    out["results"] = std::move(results);
    if (base::Error err = PrintJSON(out)) return err;
  } else {
    printAttestationResults(report->Attestations);
    // With no accepted key, a signed attestation has nothing to be matched against, so the hint
    // explains the likely failure. It goes to stderr and is left out with --json.
    if (report->AcceptedKeys == 0) {
      std::string repo = RepositoryOf(report->Subject);
      PrintErrLine(fmt::format(
          "note: no key is accepted for {} yet (\"qob trust known-keys add\" or --key)", repo));
    }
  }
  // Reached in JSON mode as well: the document holding "ok": false is already printed, and the
  // trust error then sets the exit code.
  if (!problems.empty()) {
    return cliutil::Codedf(cliutil::Kind::kTrust, "verification failed: {}",
                           base::Join(problems, "; "));
  }
  if (!json) PrintLine("OK");
  return {};
}

// Removes only what the subject's own list contains: the digest is looked up among its
// attestations first, so the digest of some other manifest ends as not found. The source check and
// the confirmation follow, and the removal comes last.
base::Error CmdAttestRemove(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("attest rm");
  bool& yes = fs.Bool("yes", false, "do not ask for confirmation");
  std::string& plat = platformFlag(fs);
  if (base::Error err = ParseFlags(fs, args, kRemoveUsage)) return err;
  if (fs.NArg() != 2) return UsageError(std::string(kRemoveUsage));
  const std::string& ref = fs.Args()[0];
  const std::string& digest = fs.Args()[1];
  base::Result<attest::Image> image = openAttestImage(ctx, ref, plat);
  if (!image) return image.error();
  base::Result<std::vector<attest::Attestation>> rows = listAttestations(ctx, *image, "");
  if (!rows) return rows.error();
  std::optional<attest::Attestation> row = attest::Find(*rows, digest);
  if (!row) {
    return cliutil::NotFoundf(
        "no attestation {} on {} (see \"qob attest list\"); only attestations "
        "can be removed with this command",
        digest, ref);
  }
  // Checked before the question is asked, so the user is not made to confirm a removal that cannot
  // be done.
  if (row->Source != "referrer")
    return cliutil::Coded(cliutil::Kind::kUsage, attest::ErrNotRemovable);
  if (!yes) {
    // Without a terminal nobody can answer the question, so a script has to state its consent with
    // --yes.
    if (!::isatty(STDIN_FILENO)) {
      return UsageError(
          "refusing to remove without confirmation: stdin is not a terminal (pass --yes)");
    }
    std::string question = fmt::format("Remove the {} attestation {} from {}@{}? [y/N] ",
                                       attest::ShortPredicateType(row->PredicateType), row->Digest,
                                       image->Name, row->Subject);
    // Declining is a normal outcome: the command returns success and leaves the subject untouched.
    if (!Confirmed(OneLine(question))) {
      PrintLine("nothing removed");
      return {};
    }
  }
  if (base::Error err = image->Remove(ctx, *row)) return ClassifyOCIError(err);
  PrintLine("removed attestation " + row->Digest);
  return {};
}

}  // namespace

// Makes the usage text available outside this file, since the constant itself is in the unnamed
// namespace.
std::string_view AttestUsage() { return kAttestUsage; }

// Single source of the statuses that verify and list --verify show, so both judge an attestation
// in the same way. It resolves the reference and the platform just as openAttestImage does, then
// leaves fetching and checking to pkgops. An empty keys list selects the default keys of the
// repository.
base::Result<pkgops::AttestationReport> AttestationReport(
    const base::Context& ctx, const std::string& ref, const std::string& platform_text,
    const std::vector<trust::PublicKey>& keys) {
  base::Result<std::string> resolved = ResolveReference(ref);
  if (!resolved) return std::unexpected(resolved.error());
  base::Result<std::optional<platform::Platform>> plat = parsePlatform(platform_text);
  if (!plat) return std::unexpected(plat.error());
  base::Result<pkgops::Ops> ops = pkgops::Ops::ForCurrentScope();
  if (!ops) return std::unexpected(ops.error());
  base::Result<pkgops::AttestationReport> report = ops->Attestations(ctx, *resolved, *plat, keys);
  if (!report) return std::unexpected(ClassifyOCIError(report.error()));
  return report;
}

// Turns counts into table rows, largest first. For example {Apache-2.0: 3, BSD-3-Clause: 7, MIT:
// 3} becomes BSD-3-Clause 7, Apache-2.0 3, MIT 3. An empty map gives no rows.
std::vector<std::vector<std::string>> CountRows(const std::map<std::string, int>& counts) {
  std::vector<std::pair<std::string, int>> sorted(counts.begin(), counts.end());
  // The map gives names in byte order; a stable sort by count keeps it for ties.
  std::ranges::stable_sort(sorted, std::ranges::greater{}, &std::pair<std::string, int>::second);
  std::vector<std::vector<std::string>> rows;
  for (const auto& [name, count] : sorted) rows.push_back({name, std::to_string(count)});
  return rows;
}

// The check for empty arguments must stay first, because both the copy of the rest and args[0]
// need at least one element. ls and remove are accepted as second names of list and rm.
base::Error CmdAttest(const base::Context& ctx, const Args& args) {
  if (args.empty()) return UsageError(std::string(kAttestUsage));
  const Args rest(args.begin() + 1, args.end());
  const std::string& word = args[0];
  if (word == "add") return CmdAttestAdd(ctx, rest);
  if (word == "list" || word == "ls") return CmdAttestList(ctx, rest);
  if (word == "show") return CmdAttestShow(ctx, rest);
  if (word == "verify") return CmdAttestVerify(ctx, rest);
  if (word == "rm" || word == "remove") return CmdAttestRemove(ctx, rest);
  return UsageError(fmt::format("unknown attest command {}\n{}", base::Quote(word), kAttestUsage));
}

}  // namespace qob::cmd::qob
