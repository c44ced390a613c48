// qob tag, cp and mv: work on what is already published. tag points more
// tags at a pushed manifest; cp copies an artifact with its referrers
// (signatures, attestations) to another reference; mv copies and then
// deletes the source, except within one repository.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cmd/qob/attest.hpp"
#include "cmd/qob/commands.hpp"
#include "cmd/qob/helpers.hpp"
#include "core/base/quote.hpp"
#include "core/base/strings.hpp"
#include "internal/cliutil/coded.hpp"
#include "internal/ociclient/copy.hpp"
#include "internal/ociclient/tags.hpp"

namespace qob::cmd::qob {
namespace {

// The line of one tag change; a move names the command that undoes it.
std::string changeLine(const ociclient::TagChange& c, const std::string& repository) {
  // An empty Previous means the tag did not exist, so there is nothing to roll back to. It must be
  // tested first, or the last form would print a command with an empty digest.
  if (c.Previous.empty()) return fmt::format("{}: new -> {}\n", c.Tag, c.Digest);
  if (c.Previous == c.Digest) return fmt::format("{}: unchanged ({})\n", c.Tag, c.Digest);
  // Moving tag "stable" in repository r from sha256:aa to sha256:bb prints "stable: sha256:aa ->
  // sha256:bb (roll back: qob tag r@sha256:aa stable)". The old manifest is named by digest
  // because the tag no longer leads to it.
  return fmt::format("{}: {} -> {} (roll back: qob tag {}@{} {})\n", c.Tag, c.Previous, c.Digest,
                     repository, c.Previous, c.Tag);
}

// Both members have been through ResolveReference, so the commands pass them to the registry
// client and print them as they are.
struct SrcDst {
  std::string src;
  std::string dst;
};

// The source, then the destination, resolved; the first error.
base::Result<SrcDst> resolveSrcDst(const std::string& src, const std::string& dst) {
  base::Result<std::string> full_src = ResolveReference(src);
  if (!full_src) return std::unexpected(full_src.error());
  base::Result<std::string> full_dst = ResolveReference(dst);
  if (!full_dst) return std::unexpected(full_dst.error());
  return SrcDst{std::move(*full_src), std::move(*full_dst)};
}

// The two positional arguments of cp or mv (word), parsed with fs and
// resolved.
base::Result<SrcDst> srcDstArgs(base::flags::FlagSet& fs, const std::string& word,
                                const Args& args) {
  // The word only fills the usage text. A command's own flags must be registered on fs before this
  // call, as mv does with --json, because parsing happens here.
  const std::string usage = fmt::format("usage: qob {} <src-reference> <dst-reference>", word);
  if (base::Error err = ParseFlags(fs, args, usage)) return std::unexpected(err);
  if (fs.NArg() != 2) return std::unexpected(UsageError(usage));
  return resolveSrcDst(fs.Args()[0], fs.Args()[1]);
}

}  // namespace

base::Error CmdTag(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("tag");
  bool& json = fs.Bool("json", false, "print the changes as JSON");
  const std::string usage =
      "usage: qob tag [--json] <reference> <tag>...  (reference: repo:tag or repo@sha256:...)";
  if (base::Error err = ParseFlags(fs, args, usage)) return err;
  // One reference and at least one tag are needed.
  if (fs.NArg() < 2) return UsageError(usage);
  base::Result<std::string> ref = ResolveReference(fs.Args()[0]);
  if (!ref) return ref.error();
  const std::vector<std::string> tags(fs.Args().begin() + 1, fs.Args().end());
  // All tags are checked before the registry is contacted, so with "v1 bad/tag" the command stops
  // without having set v1.
  for (const std::string& t : tags) {
    if (!ociclient::ValidTag(t)) {
      return cliutil::Codedf(cliutil::Kind::kUsage, "invalid tag {}", base::Quote(t));
    }
  }
  ociclient::TagResult result = ociclient::Tag(ctx, *ref, tags, nullptr);
  // On an error the command returns before it looks at result.Changes, so no change lines are
  // printed for a failed run.
  if (result.Err) return ClassifyOCIError(result.Err);
  if (json) {
    base::json::Value list = base::json::Value::array();
    for (const ociclient::TagChange& c : result.Changes) list.push_back(ociclient::ToJSON(c));
    return PrintJSON(list);
  }
  // The roll back command needs the repository without the tag or digest the user gave, since
  // changeLine appends the previous digest to it.
  const std::string repository = RepositoryOf(*ref);
  std::string text;
  for (const ociclient::TagChange& c : result.Changes) text += changeLine(c, repository);
  PrintOut(text);
  return {};
}

// Registers no flags of its own and prints both references in resolved form, so the user sees
// which registry a short name led to. The digest comes from the descriptor that Copy returns.
base::Error CmdCopy(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("cp");
  base::Result<SrcDst> refs = srcDstArgs(fs, "cp", args);
  if (!refs) return refs.error();
  base::Result<oci::Descriptor> copied = ociclient::Copy(ctx, refs->src, refs->dst, nullptr);
  if (!copied) return ClassifyOCIError(copied.error());
  PrintLine(fmt::format("copied {} to {} ({})", refs->src, refs->dst, copied->digest));
  return {};
}

// Move decides whether the source can be deleted; this function only reports the outcome. A kept
// source is still a success, so the exit status alone does not tell whether the old reference is
// gone.
base::Error CmdMove(const base::Context& ctx, const Args& args) {
  base::flags::FlagSet fs("mv");
  bool& json = fs.Bool("json", false, "machine-readable output");
  base::Result<SrcDst> refs = srcDstArgs(fs, "mv", args);
  if (!refs) return refs.error();
  ociclient::MoveOutcome moved = ociclient::Move(ctx, refs->src, refs->dst, nullptr);
  if (moved.Err) return ClassifyOCIError(moved.Err);
  const ociclient::MoveResult& result = moved.Result;
  // Refers into moved, which therefore has to outlive every use below.
  const std::string& digest = result.Descriptor.digest;
  if (json) {
    base::json::Value out = base::json::Value::object();
    out["source"] = refs->src;
    out["destination"] = refs->dst;
    out["digest"] = digest;
    // Scripts must read this field to tell a real move from a copy, as the other keys are present
    // in both cases.
    out["source_deleted"] = result.SourceDeleted;
    out["removed_tags"] = result.RemovedTags;
    return PrintJSON(out);
  }
  // False when source and destination share a repository: after r:a is copied to r:b, both tags
  // name one manifest, and deleting it by digest would take r:b along.
  if (result.SourceDeleted) {
    std::string text = fmt::format("moved {} to {} ({})\n", refs->src, refs->dst, digest);
    // Deleting by digest takes every tag on the manifest along: say which.
    if (!result.RemovedTags.empty()) {
      text += AsLine(fmt::format("removed from {}: {}", RepositoryOf(refs->src),
                                 base::Join(result.RemovedTags, ", ")));
    }
    PrintOut(text);
    return {};
  }
  // Names the source twice, first as what was copied and then as what remains, so the user knows
  // which tag is still there.
  PrintOut(fmt::format(
      "copied {} to {} ({}); kept {} too -- renaming within one repository can't safely\n"
      "delete the old tag without also removing the new one, since both now point at the same "
      "content\n",
      refs->src, refs->dst, digest, refs->src));
  return {};
}

}  // namespace qob::cmd::qob
