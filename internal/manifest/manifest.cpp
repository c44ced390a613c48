// The manifest record's JSON form, the manifest file, annotations and tags.

#include "internal/manifest/manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/base/fs.hpp"
#include "core/base/io.hpp"
#include "core/base/json.hpp"
#include "core/base/root.hpp"
#include "core/base/unicode.hpp"

namespace qob::manifest {

namespace json = base::json;

namespace {

// Empty members are left out, so a probe with neither address becomes {}. The keys must match
// those read by the FromJSON of the same type.
base::json::Value ToJSON(const ServiceProbe& probe) {
  base::json::Value out = base::json::Value::object();
  json::PutIfNotEmpty(out, "http", probe.HTTP);
  json::PutIfNotEmpty(out, "tcp", probe.TCP);
  return out;
}

base::json::Value ToJSON(const ServiceSpec& s) {
  base::json::Value out = base::json::Value::object();
  json::PutIfNotEmpty(out, "name", s.Name);
  json::PutIfNotEmpty(out, "description", s.Description);
  // Written even when empty, unlike the members around it.
  out["entrypoint"] = s.Entrypoint;
  json::PutIfNotEmpty(out, "args", s.Args);
  json::PutIfNotEmpty(out, "workingDir", s.WorkingDir);
  json::PutIfNotEmpty(out, "dirs", s.Dirs);
  // Tests whether a probe is present, not whether it has content: a present probe without
  // addresses still gives "readiness": {}.
  if (s.Readiness) out["readiness"] = ToJSON(*s.Readiness);
  json::PutIfNotEmpty(out, "restart", s.Restart);
  return out;
}

// Stops at the first bad member and returns its error. Members decoded before that are already
// stored in out, so callers that must not see half a record decode into a local one first.
base::Error FromJSON(const base::json::Value& value, ServiceProbe& out) {
  if (auto err = json::CheckRecord(value, "manifest.ServiceProbe")) return err;
  if (auto err = json::Field(value, "http", out.HTTP)) return err;
  return json::Field(value, "tcp", out.TCP);
}

base::Error FromJSON(const base::json::Value& value, ServiceSpec& out) {
  if (auto err = json::CheckRecord(value, "manifest.ServiceSpec")) return err;
  if (auto err = json::Field(value, "name", out.Name)) return err;
  if (auto err = json::Field(value, "description", out.Description)) return err;
  if (auto err = json::Field(value, "entrypoint", out.Entrypoint)) return err;
  if (auto err = json::Field(value, "args", out.Args)) return err;
  if (auto err = json::Field(value, "workingDir", out.WorkingDir)) return err;
  if (auto err = json::Field(value, "dirs", out.Dirs)) return err;
  // The probe is decoded into a local and moved in only on success, so a bad "readiness" leaves
  // out.Readiness as it was.
  if (auto err = json::Field(value, "readiness", [&](const base::json::Value& member) {
        ServiceProbe probe;
        if (auto err = FromJSON(member, probe)) return err;
        out.Readiness = std::move(probe);
        return base::Error{};
      })) {
    return err;
  }
  return json::Field(value, "restart", out.Restart);
}

// Decodes a JSON array of records into list.
template <class T>
base::Error ListElements(const base::json::Value& array, std::vector<T>& list) {
  // Appends to list without clearing it. When an element fails, the ones before it stay in list
  // and the error ends the walk.
  return json::Elements(array, [&](const base::json::Value& element) {
    T item;
    if (auto err = FromJSON(element, item)) return err;
    list.push_back(std::move(item));
    return base::Error{};
  });
}

// Decodes the member key of object, a JSON array of records, into list.
template <class T>
base::Error ListField(const base::json::Value& object, std::string_view key, std::vector<T>& list) {
  return json::Field(object, key,
                     [&](const base::json::Value& member) { return ListElements(member, list); });
}

// The files of a manifest text decoded as the reader hands over each
// element of a top-level "files" array, so that the text's files are never
// held as a tree: for each member name (the text may name the member twice,
// or in other letter cases) the records of its last array and the first
// error decoding them, which the decoder returns where it would have met it
// in the tree.
class StreamedFiles {
 public:
  // The callbacks capture this, so the object must stay in place and alive until the parser is
  // done with the sink.
  base::json::ArraySink Sink() {
    return {
        .wants = [](std::string_view name) { return base::EqualFold(name, "files"); },
        .begin = [this](std::string_view name) { decoded_[std::string(name)] = {}; },
        .element =
            [this](std::string_view name, const base::json::Value& element) {
              // Relies on begin having run for this name, which creates the entry; the lookup is
              // not checked.
              Decoded& d = decoded_.find(name)->second;
              // After a bad element the rest of that array is passed over, so the first error is
              // the one kept. Parsing itself goes on, so a syntax error further down is still
              // found.
              if (d.err) return;
              File f;
              d.err = FromJSON(element, f);
              if (!d.err) d.files.push_back(std::move(f));
            },
    };
  }

  // The member "files" of the parsed top-level object into files: its
  // streamed records when it holds an array, else as ListField decodes it.
  base::Error Field(const base::json::Value& object, std::vector<File>& files) {
    return json::Field(object, "files", [&](const base::json::Value& member) {
      // A "files" that is not an array was never streamed and is still in the tree, so it takes
      // the ordinary path and gets that path's result or error.
      if (!member.is_array()) return ListElements(member, files);
      // Spelling matters here: a text with both "files" and "FILES" has two entries, and
      // MemberName tells which one the tree lookup settled on. Both dereferences rely on the
      // member being present and on begin having run for its array.
      Decoded& d = decoded_.find(*json::MemberName(object, "files"))->second;
      // Moves the records out, so this can give them only once per parse.
      if (!d.err) files = std::move(d.files);
      return d.err;
    });
  }

 private:
  struct Decoded {
    std::vector<File> files;
    base::Error err;
  };
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, Decoded, std::less<>> decoded_;  // by member name
};

// Decodes a JSON object into an optional record.
template <class T>
base::Error OptionalField(const base::json::Value& object, std::string_view key,
                          std::optional<T>& out) {
  // out is assigned only after the whole record decoded, so an error leaves it unchanged.
  return json::Field(object, key, [&](const base::json::Value& member) {
    T item;
    if (auto err = FromJSON(member, item)) return err;
    out = std::move(item);
    return base::Error{};
  });
}

}  // namespace

bool IsExecutableOperation(std::string_view op) {
  // Compares whole names with letter case, so a prefix or another spelling does not count.
  return std::ranges::find(ExecutableOperations, op) != ExecutableOperations.end();
}

// A service without a name goes by its entrypoint: an empty Name with Entrypoint "serve" gives
// "serve".
std::string ServiceSpec::ServiceName() const { return Name.empty() ? Entrypoint : Name; }

base::json::Value ToJSON(const File& f) {
  base::json::Value out = base::json::Value::object();
  // Path, digest and size are written whatever their value, so an empty file still shows "size":
  // 0.
  out["path"] = f.Path;
  out["digest"] = f.Digest;
  out["size"] = f.Size;
  // Zero stands for no mode given and is left out.
  if (f.Mode != 0) out["mode"] = f.Mode;
  return out;
}

base::json::Value ToJSON(const Operation& op) {
  base::json::Value out = base::json::Value::object();
  out["op"] = op.Op;
  json::PutIfNotEmpty(out, "source", op.Source);
  json::PutIfNotEmpty(out, "target", op.Target);
  json::PutIfNotEmpty(out, "platforms", op.Platforms);
  json::PutIfNotEmpty(out, "params", op.Params);
  // Present but empty records are kept here as well; only an unset optional drops the member.
  if (op.Service) out["service"] = ToJSON(*op.Service);
  return out;
}

base::json::Value ToJSON(const Project& p) {
  base::json::Value out = base::json::Value::object();
  json::PutIfNotEmpty(out, "title", p.Title);
  json::PutIfNotEmpty(out, "homepage", p.Homepage);
  json::PutIfNotEmpty(out, "source", p.Source);
  json::PutIfNotEmpty(out, "issues", p.Issues);
  json::PutIfNotEmpty(out, "discussions", p.Discussions);
  json::PutIfNotEmpty(out, "documentation", p.Documentation);
  json::PutIfNotEmpty(out, "security", p.Security);
  json::PutIfNotEmpty(out, "authors", p.Authors);
  json::PutIfNotEmpty(out, "logo", p.Logo);
  return out;
}

base::json::Value ToJSON(const Site& s) {
  base::json::Value out = base::json::Value::object();
  json::PutIfNotEmpty(out, "program_version", s.ProgramVersion);
  json::PutIfNotEmpty(out, "channel", s.Channel);
  return out;
}

namespace {

// The JSON value of m; with_files false leaves the elements of "files" out
// (Marshal makes them one by one as it writes them).
base::json::Value ManifestValue(const Manifest& m, bool with_files) {
  // The first four members and "files" are in every manifest object; the others appear only when
  // they hold something.
  base::json::Value out = base::json::Value::object();
  out["schema_version"] = m.SchemaVersion;
  out["name"] = m.Name;
  out["version"] = m.Version;
  out["type"] = m.Type;
  json::PutIfNotEmpty(out, "description", m.Description);
  json::PutIfNotEmpty(out, "license", m.License);
  json::PutIfNotEmpty(out, "tags", m.Tags);
  if (m.Platform) out["platform"] = platform::ToJSON(*m.Platform);
  json::PutIfNotEmpty(out, "host", m.Host);
  json::PutIfNotEmpty(out, "capabilities", m.Capabilities);
  // No files gives null rather than an empty array. With files present but with_files false, the
  // array is an empty placeholder that the encoder fills from the ArraySource.
  if (m.Files.empty()) {
    out["files"] = nullptr;
  } else {
    base::json::Value files = base::json::Value::array();
    if (with_files) {
      for (const File& f : m.Files) files.push_back(ToJSON(f));
    }
    out["files"] = std::move(files);
  }
  json::PutIfNotEmpty(out, "entrypoints", m.Entrypoints);
  json::PutIfNotEmpty(out, "shared_dirs", m.SharedDirs);
  json::PutIfNotEmpty(out, "depends", m.Depends);
  // Unlike "files", an empty operation list leaves no member behind.
  if (!m.Operations.empty()) {
    base::json::Value ops = base::json::Value::array();
    for (const Operation& op : m.Operations) ops.push_back(ToJSON(op));
    out["operations"] = std::move(ops);
  }
  if (m.Project) out["project"] = ToJSON(*m.Project);
  if (m.Site) out["site"] = ToJSON(*m.Site);
  return out;
}

}  // namespace

// Builds every file record in memory at once; Marshal and MarshalTo avoid that for large
// manifests.
base::json::Value ToJSON(const Manifest& m) { return ManifestValue(m, true); }

base::Error FromJSON(const base::json::Value& value, File& out) {
  if (auto err = json::CheckRecord(value, "manifest.File")) return err;
  if (auto err = json::Field(value, "path", out.Path)) return err;
  if (auto err = json::Field(value, "digest", out.Digest)) return err;
  if (auto err = json::Field(value, "size", out.Size)) return err;
  return json::Field(value, "mode", out.Mode);
}

base::Error FromJSON(const base::json::Value& value, Operation& out) {
  if (auto err = json::CheckRecord(value, "manifest.Operation")) return err;
  if (auto err = json::Field(value, "op", out.Op)) return err;
  if (auto err = json::Field(value, "source", out.Source)) return err;
  if (auto err = json::Field(value, "target", out.Target)) return err;
  if (auto err = json::Field(value, "platforms", out.Platforms)) return err;
  if (auto err = json::Field(value, "params", out.Params)) return err;
  // The service goes through OptionalField, so op.Service is set only if the whole service record
  // decoded.
  return OptionalField(value, "service", out.Service);
}

base::Error FromJSON(const base::json::Value& value, Project& out) {
  if (auto err = json::CheckRecord(value, "manifest.Project")) return err;
  if (auto err = json::Field(value, "title", out.Title)) return err;
  if (auto err = json::Field(value, "homepage", out.Homepage)) return err;
  if (auto err = json::Field(value, "source", out.Source)) return err;
  if (auto err = json::Field(value, "issues", out.Issues)) return err;
  if (auto err = json::Field(value, "discussions", out.Discussions)) return err;
  if (auto err = json::Field(value, "documentation", out.Documentation)) return err;
  if (auto err = json::Field(value, "security", out.Security)) return err;
  if (auto err = json::Field(value, "authors", out.Authors)) return err;
  return json::Field(value, "logo", out.Logo);
}

base::Error FromJSON(const base::json::Value& value, Site& out) {
  if (auto err = json::CheckRecord(value, "manifest.Site")) return err;
  if (auto err = json::Field(value, "program_version", out.ProgramVersion)) return err;
  return json::Field(value, "channel", out.Channel);
}

namespace {

// FromJSON of a manifest whose files are decoded already when streamed is
// not null.
base::Error DecodeManifest(const base::json::Value& value, Manifest& out, StreamedFiles* streamed) {
  // Members are checked in this fixed order, which decides the error reported when several are
  // bad. A wrong "name" wins over a wrong file record, even though the file records were decoded
  // earlier, while the text was parsed.
  if (auto err = json::CheckRecord(value, "manifest.Manifest")) return err;
  if (auto err = json::Field(value, "schema_version", out.SchemaVersion)) return err;
  if (auto err = json::Field(value, "name", out.Name)) return err;
  if (auto err = json::Field(value, "version", out.Version)) return err;
  if (auto err = json::Field(value, "type", out.Type)) return err;
  if (auto err = json::Field(value, "description", out.Description)) return err;
  if (auto err = json::Field(value, "license", out.License)) return err;
  if (auto err = json::Field(value, "tags", out.Tags)) return err;
  // Decodes into a local first, so a bad platform leaves out.Platform unset or as it was.
  if (auto err = json::Field(value, "platform", [&](const base::json::Value& member) {
        platform::Platform p;
        if (auto err = platform::FromJSON(member, p)) return err;
        out.Platform = std::move(p);
        return base::Error{};
      })) {
    return err;
  }
  if (auto err = json::Field(value, "host", out.Host)) return err;
  if (auto err = json::Field(value, "capabilities", out.Capabilities)) return err;
  // After a streamed parse the tree no longer holds the elements of "files", so they must come
  // from streamed. Without it the tree is complete and is read directly.
  if (auto err = streamed != nullptr ? streamed->Field(value, out.Files)
                                     : ListField(value, "files", out.Files)) {
    return err;
  }
  if (auto err = json::Field(value, "entrypoints", out.Entrypoints)) return err;
  if (auto err = json::Field(value, "shared_dirs", out.SharedDirs)) return err;
  if (auto err = json::Field(value, "depends", out.Depends)) return err;
  if (auto err = ListField(value, "operations", out.Operations)) return err;
  if (auto err = OptionalField(value, "project", out.Project)) return err;
  return OptionalField(value, "site", out.Site);
}

}  // namespace

base::Error FromJSON(const base::json::Value& value, Manifest& out) {
  // A null third argument says that value holds its file records itself, as any tree not parsed
  // through the sink does.
  return DecodeManifest(value, out, nullptr);
}

namespace {

// The elements of "files" in value, the ManifestValue of m without them.
json::ArraySource FilesSource(const Manifest& m, const base::json::Value& value) {
  // Keeps the address of the "files" member and a reference to m, so both must outlive the
  // encoding and stay unchanged. Looking up a key in a const object needs the key to exist;
  // ManifestValue sets "files" in every case, to null when the size is 0.
  return {.array = &value["files"], .size = m.Files.size(), .element = [&m](std::size_t i) {
            return ToJSON(m.Files[i]);
          }};
}

}  // namespace

base::Result<std::string> Marshal(const Manifest& m) {
  // Must be a named local: the source made in the next step points into it.
  const base::json::Value value = ManifestValue(m, false);
  auto text = json::Encode(value, {}, FilesSource(m, value));
  if (!text) return std::unexpected(text.error());
  // The text ends in one newline, as that of MarshalTo does, so both give the same bytes.
  text->push_back('\n');
  return text;
}

base::Error MarshalTo(const Manifest& m, base::Writer& out) {
  const base::json::Value value = ManifestValue(m, false);
  // Encodes straight into out, so part of the text may already be written when an error is
  // returned.
  if (auto err = json::Encode(value, {}, FilesSource(m, value), out)) return err;
  return out.Write("\n");
}

namespace {

// Decodes the manifest text that parse reads (with the sink it is given).
base::Result<Manifest> Decode(
    const std::function<base::Result<base::json::Value>(const json::ArraySink&)>& parse) {
  // Filled while parse runs and read by DecodeManifest afterwards, so it has to live across both
  // steps.
  StreamedFiles files;
  auto value = parse(files.Sink());
  // Syntax errors are returned before any record error collected in files is looked at.
  if (!value) return std::unexpected(value.error());
  Manifest m;
  if (auto err = DecodeManifest(*value, m, &files)) return std::unexpected(err);
  return m;
}

}  // namespace

base::Result<Manifest> Unmarshal(std::string_view data) {
  // The result is decoded but not validated, and errors carry no prefix; Read adds both for files.
  return Decode([&](const json::ArraySink& sink) { return json::Parse(data, {}, sink); });
}

base::Error Manifest::Write(const std::string& dir) const {
  // Used for messages only. The file itself is opened by its bare name below the opened directory.
  const std::string path = (std::filesystem::path(dir) / kManifestFile).string();
  base::Result<base::fs::Root> root = base::fs::Root::Open(dir);
  if (!root) {
    // The file is what could not be made: name it, as an open of it would.
    const auto* pe = base::As<base::fs::PathError>(root.error());
    // Keeps the system's error number but swaps the path: a missing directory "/x" is reported as
    // a failed open of the manifest file in "/x". An error of another kind is passed on unchanged.
    return pe != nullptr ? base::fs::MakePathError("open", path, pe->errno_value) : root.error();
  }
  // Created by name in dir, never through a link there.
  auto fd = root->OpenFile(kManifestFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return fd.error();
  base::FdWriter out(*fd, path);
  if (auto err = MarshalTo(*this, out)) return err;
  // Pushes out what the writer still buffers; this has to happen before the descriptor is closed.
  if (auto err = out.Flush()) return err;
  // Closed explicitly so that an error at this point reaches the caller too.
  return fd->Close(path);
}

base::Result<Manifest> Read(const std::string& path) {
  auto fd = base::fs::OpenRead(path);
  if (!fd) return std::unexpected(fd.error());
  // Read in pieces as it is decoded: the text is never held whole.
  base::Error read_err;
  // Follows the read convention: a count of 0 means the end of the file. The callback uses fd and
  // read_err by reference, so both must outlive the parse.
  const base::ReadFunc read = [&](char* buf, std::size_t size) -> base::Result<std::size_t> {
    ssize_t n;
    do {
      n = ::read(fd->get(), buf, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // errno is taken at once, before another call can change it, and the error is also kept
      // outside the callback for the check after the parse.
      read_err = base::fs::MakePathError("read", path, errno);
      return std::unexpected(read_err);
    }
    return static_cast<std::size_t>(n);
  };
  auto m = Decode([&](const json::ArraySink& sink) { return json::Parse(read, {}, sink); });
  // Comes before the parse error: a failed read also makes the parse fail, and would otherwise be
  // reported as a malformed manifest.
  if (!m && read_err) return std::unexpected(read_err);
  if (!m) return std::unexpected(base::Errorf("parse package manifest: {}", m.error()));
  // Runs on a fully decoded manifest; its error is returned without the "parse package manifest"
  // prefix.
  if (auto err = m->Validate()) return std::unexpected(err);
  return m;
}

std::map<std::string, std::string> Manifest::Annotations() const {
  std::map<std::string, std::string> out;
  // Name, version and type are set even when empty, so these three keys are in every result.
  out["dev.zorvik.name"] = Name;
  out["dev.zorvik.version"] = Version;
  out["dev.zorvik.type"] = Type;
  // Skips values that are blank after trimming, so a description of spaces gives no key instead of
  // an empty one.
  auto put_trimmed = [&](const char* key, std::string_view value) {
    value = base::TrimSpace(value);
    if (!value.empty()) out[key] = std::string(value);
  };
  put_trimmed("org.opencontainers.image.description", Description);
  put_trimmed("org.opencontainers.image.licenses", License);
  if (std::string tags = JoinTags(Tags); !tags.empty()) out["dev.zorvik.tags"] = tags;
  // Issues, discussions, security and logo have no annotation and are found in the manifest only.
  if (Project) {
    put_trimmed("org.opencontainers.image.title", Project->Title);
    put_trimmed("org.opencontainers.image.url", Project->Homepage);
    put_trimmed("org.opencontainers.image.source", Project->Source);
    put_trimmed("org.opencontainers.image.documentation", Project->Documentation);
    std::string authors;
    for (const std::string& author : Project->Authors) {
      // Finds the first author by address, not by text, so two equal names are still separated:
      // "A" and "A" give "A, A". With no authors the loop never runs and front() is not called.
      if (&author != &Project->Authors.front()) authors += ", ";
      authors += author;
    }
    put_trimmed("org.opencontainers.image.authors", authors);
  }
  if (Site) {
    // Site values are tested for emptiness but not trimmed, unlike those above.
    if (!Site->ProgramVersion.empty()) {
      out["dev.zorvik.site.program_version"] = Site->ProgramVersion;
    }
    if (!Site->Channel.empty()) out["dev.zorvik.site.channel"] = Site->Channel;
  }
  return out;
}

std::string JoinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (const std::string& tag : tags) {
    std::string_view trimmed = base::TrimSpace(tag);
    if (trimmed.empty()) continue;
    // Blank tags are skipped before this point, so a non-empty out means a tag came before. The
    // tags " a ", "" and "b" give "a,b".
    if (!out.empty()) out += ',';
    out += trimmed;
  }
  return out;
}

std::vector<std::string> SplitTags(std::string_view value) {
  // The reverse of JoinTags for tags without commas; a tag containing one comes back as two. Blank
  // pieces are dropped, so " a,,b " gives "a" and "b", and an empty value gives an empty list.
  std::vector<std::string> out;
  while (true) {
    size_t comma = value.find(',');
    // Without a further comma the count is npos, and substr then takes all that is left.
    std::string_view piece = base::TrimSpace(value.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    // Must come before the prefix is removed: npos + 1 wraps to 0, which would remove nothing and
    // repeat the last piece forever.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

// Orders by the bytes of the path, so "a.txt" comes before "a/x" because '.' is less than '/'.
// Entries with equal paths keep their relative order.
void SortFiles(std::vector<File>& files) { std::ranges::stable_sort(files, {}, &File::Path); }

}  // namespace qob::manifest
