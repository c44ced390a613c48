/*
 * Writes an OCI image layout directory: JSON blobs, copied blobs and new gzip-compressed tar
 * layers, each stored under blobs/<algorithm>/<hex>. All of them go to a temporary file in the
 * target directory first and are renamed to their digest only once complete, so a failed write
 * leaves no blob under a digest name. A layer starts with newLayer, takes its entries through
 * layerWriter and gets its name in close; a writer dropped before that removes its file. Headers,
 * times and owners do not depend on the machine, so equal input gives equal digests. Once the
 * blobs are in place, finish writes the index that names the root manifest.
 */
#include "internal/image/layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/root.hpp"
#include "internal/image/tar.hpp"
#include "internal/ociclient/layout.hpp"

namespace qob::image {
namespace {

// Size of the read buffers and of the compressor's output buffer; it limits memory per step, not
// the size of a blob.
constexpr std::size_t kLayoutChunk = 64 * 1024;

// The algorithm grammar of OCI digests: lower-case alphanumeric components
// joined by one of "+._-".
bool validAlgorithm(std::string_view a) {
  if (a.empty()) return false;
  // Starting as if a separator came before makes a leading one fail, and the same flag rejects
  // doubled and trailing ones: "a+b" passes, while "+a", "a++b" and "a+" do not.
  bool afterSeparator = true;
  for (char c : a) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum) {
      afterSeparator = false;
    } else if (std::string_view("+._-").find(c) != std::string_view::npos && !afterSeparator) {
      afterSeparator = true;
    } else {
      return false;
    }
  }
  return !afterSeparator;
}

bool validEncoded(std::string_view e) {
  return !e.empty() && std::all_of(e.begin(), e.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '=' ||
           c == '_' || c == '-';
  });
}

bool lowerHex(std::string_view e, std::size_t length) {
  return e.size() == length && std::all_of(e.begin(), e.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The image configuration stores these sets as objects with empty objects as values: the keys b,
// a, a become {"a":{},"b":{}}. Going through std::set drops duplicates and makes the result
// independent of the input order.
base::json::Value stringSet(const std::vector<std::string>& keys) {
  base::json::Value out = base::json::Value::object();
  for (const std::string& k : std::set<std::string>(keys.begin(), keys.end())) {
    out[k] = base::json::Value::object();
  }
  return out;
}

// Empty fields are left out, and an entry point or command that is set but empty is written like
// one that is absent.
base::json::Value containerConfigJSON(const ociclient::ContainerConfig& c) {
  base::json::Value out = base::json::Value::object();
  base::json::PutIfNotEmpty(out, "User", c.User);
  base::json::PutIfNotEmpty(out, "ExposedPorts", stringSet(c.ExposedPorts));
  base::json::PutIfNotEmpty(out, "Env", c.Env);
  if (c.Entrypoint && !c.Entrypoint->empty()) out["Entrypoint"] = *c.Entrypoint;
  if (c.Cmd && !c.Cmd->empty()) out["Cmd"] = *c.Cmd;
  base::json::PutIfNotEmpty(out, "Volumes", stringSet(c.Volumes));
  base::json::PutIfNotEmpty(out, "WorkingDir", c.WorkingDir);
  base::json::PutIfNotEmpty(out, "Labels", c.Labels);
  base::json::PutIfNotEmpty(out, "StopSignal", c.StopSignal);
  if (c.ArgsEscaped) out["ArgsEscaped"] = true;
  return out;
}

base::json::Value historyJSON(const ociclient::History& h) {
  base::json::Value out = base::json::Value::object();
  base::json::PutIfNotEmpty(out, "created", h.Created);
  base::json::PutIfNotEmpty(out, "created_by", h.CreatedBy);
  base::json::PutIfNotEmpty(out, "author", h.Author);
  base::json::PutIfNotEmpty(out, "comment", h.Comment);
  if (h.EmptyLayer) out["empty_layer"] = true;
  return out;
}

// A path the writer may give an entry: absolute, clean (no "." or ".."
// element, no doubled or final "/"), without NUL, and not the root.
base::Error checkEntryPath(std::string_view p) {
  // The length test comes first: it rejects "" and "/", and keeps front() from being called on an
  // empty view.
  if (p.size() < 2 || p.front() != '/' || base::path::Clean(p) != p ||
      p.find('\0') != std::string_view::npos) {
    return base::Errorf("invalid image path {} (want a clean absolute path)", base::Quote(p));
  }
  return {};
}

// Removes a temporary file (rel, below root) on every way out unless
// released.
struct RemoveFile {
  // Only a reference, so the Root must outlive this guard; declare the guard after it. Clearing
  // rel once the file is renamed turns the removal off.
  const base::fs::Root& root;
  std::string rel;
  ~RemoveFile() {
    if (!rel.empty()) (void)root.Remove(rel);
  }
};

// The blobs directory of algorithm, below a layout's root.
std::string blobsRel(std::string_view algorithm) { return "blobs/" + std::string(algorithm); }

}  // namespace

// Architecture, os, config and rootfs are written even when empty; the other fields appear only
// when they have a value.
base::json::Value ToJSON(const ociclient::ImageConfig& c) {
  base::json::Value out = base::json::Value::object();
  base::json::PutIfNotEmpty(out, "created", c.Created);
  base::json::PutIfNotEmpty(out, "author", c.Author);
  out["architecture"] = c.Architecture;
  out["os"] = c.OS;
  base::json::PutIfNotEmpty(out, "os.version", c.OSVersion);
  base::json::PutIfNotEmpty(out, "os.features", c.OSFeatures);
  base::json::PutIfNotEmpty(out, "variant", c.Variant);
  out["config"] = containerConfigJSON(c.Config);
  base::json::Value rootfs = base::json::Value::object();
  rootfs["type"] = c.RootFS.Type;
  // Set to an array before the loop, so that an image without layers gets [] and not null.
  rootfs["diff_ids"] = base::json::Value::array();
  for (const std::string& id : c.RootFS.DiffIDs) rootfs["diff_ids"].push_back(id);
  out["rootfs"] = std::move(rootfs);
  if (!c.History.empty()) {
    base::json::Value history = base::json::Value::array();
    for (const ociclient::History& h : c.History) history.push_back(historyJSON(h));
    out["history"] = std::move(history);
  }
  return out;
}

// Gives a clearer message for a well-formed digest of another algorithm, such as "sha512:" with
// 128 lower-case hex digits. Everything else, a sha512 digest with 127 digits or any sha256 one
// included, goes to oci::ValidateDigest for its verdict.
base::Error checkBlobDigest(std::string_view digest) {
  const std::size_t colon = digest.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view algorithm = digest.substr(0, colon);
    const std::string_view encoded = digest.substr(colon + 1);
    const bool wellFormed = validAlgorithm(algorithm) && validEncoded(encoded) &&
                            (algorithm != "sha512" || lowerHex(encoded, 128)) &&
                            algorithm != "sha256";
    if (wellFormed) return base::Errorf("unsupported digest algorithm {}", algorithm);
  }
  return oci::ValidateDigest(digest);
}

// Expects a digest with a colon: "sha256:ab" gives blobs/sha256/ab below the root. It checks
// nothing itself, so digests from outside go through checkBlobDigest first, as in putStream.
std::string layout::blobPath(std::string_view digest) const {
  const std::size_t colon = digest.find(':');
  return base::path::Join({root_, "blobs", digest.substr(0, colon), digest.substr(colon + 1)});
}

// The callback fills the temporary file and must return an error if the content is not what digest
// promises, because the file gets its final name as soon as the callback succeeds.
base::Error layout::writeBlob(
    std::string_view digest,
    const std::function<base::Error(int fd, const std::string& path)>& write) const {
  const std::size_t colon = digest.find(':');
  const std::string dir = blobsRel(digest.substr(0, colon));
  base::Result<base::fs::Root> root = base::fs::Root::Create(root_, 0755);
  if (!root) return root.error();
  if (base::Error err = root->MkdirAll(dir, 0755)) return err;
  // Created in the blob's own directory, so the rename below stays within one file system and puts
  // the file in place in a single step.
  base::Result<base::fs::Root::Temp> tmp = root->CreateTemp(dir, ".blob-*");
  if (!tmp) return tmp.error();
  RemoveFile cleanup{*root, tmp->rel};
  const std::string path = root->PathOf(tmp->rel);
  if (base::Error err = write(tmp->fd.get(), path)) return err;
  // Closed before the rename because a close can still report a failed write; the file is then
  // removed instead of named.
  if (base::Error err = tmp->fd.Close(path)) return err;
  if (base::Error err = root->Rename(tmp->rel, dir + "/" + std::string(digest.substr(colon + 1)))) {
    return err;
  }
  cleanup.rel.clear();
  return {};
}

// The descriptor is computed from the very bytes that are written; encoding the value a second
// time with other settings would give another digest.
base::Result<oci::Descriptor> layout::putJSON(std::string_view mediaType,
                                              const base::json::Value& value) const {
  base::Result<std::string> bytes = base::json::Encode(value, {.indent = false});
  if (!bytes) return std::unexpected(bytes.error());
  oci::Descriptor d = oci::DescriptorFor(mediaType, *bytes);
  base::Error err = writeBlob(d.digest, [&](int fd, const std::string& path) {
    return base::fs::WriteAll(fd, *bytes, path);
  });
  if (err) return std::unexpected(err);
  return d;
}

// Stores a blob only if its size and SHA-256 match d. The digest is checked before it becomes part
// of a path.
base::Error layout::putStream(const ociclient::LayerStream& stream,
                              const oci::Descriptor& d) const {
  if (base::Error err = checkBlobDigest(d.digest)) return err;
  struct stat st;
  // With a file already at the digest's path nothing is written, but the stream still runs to its
  // end with its chunks dropped, so its own errors still reach the caller.
  if (::lstat(blobPath(d.digest).c_str(), &st) == 0) {
    return stream({.write = [](std::string_view) { return base::Error(); }});
  }
  return writeBlob(d.digest, [&](int fd, const std::string& path) -> base::Error {
    base::Hasher hasher;
    int64_t copied = 0;
    oci::BlobSink sink;
    sink.write = [&](std::string_view chunk) -> base::Error {
      copied += static_cast<int64_t>(chunk.size());
      // Checked before the chunk is written, so a stream that is too long stops early. With d.size
      // 5 and two chunks of 3 bytes, the second brings copied to 6 and is refused, leaving 3 bytes
      // in the file.
      if (copied > d.size) return base::Errorf("size {}, expected {}", copied, d.size);
      hasher.Update(chunk);
      return base::fs::WriteAll(fd, chunk, path);
    };
    // Lets the stream begin again from its first byte. File, hash and count must be reset
    // together; a leftover in one of them would make the final comparison fail.
    sink.restart = [&]() -> base::Error {
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        return base::fs::MakePathError("truncate", path, errno);
      }
      hasher = base::Hasher();
      copied = 0;
      return {};
    };
    if (base::Error err = stream(sink)) return err;
    // Too short a stream can be seen only here, after its end; the size is compared first because
    // it gives the plainer message.
    if (copied != d.size) return base::Errorf("size {}, expected {}", copied, d.size);
    const std::string digest = "sha256:" + hasher.FinishHex();
    if (digest != d.digest) return base::Errorf("digest {}, expected {}", digest, d.digest);
    return {};
  });
}

// Turns a pull reader into the push stream that putStream expects. A read of 0 bytes is the end,
// and restart is not used, since a plain reader cannot go back.
base::Error layout::putVerified(const base::ReadFunc& read, const oci::Descriptor& d) const {
  return putStream(
      [&](const oci::BlobSink& sink) -> base::Error {
        std::string buf(kLayoutChunk, '\0');
        for (;;) {
          base::Result<std::size_t> n = read(buf.data(), buf.size());
          if (!n) return n.error();
          if (*n == 0) return {};
          if (base::Error err = sink.write({buf.data(), *n})) return err;
        }
      },
      d);
}

// The index lists this one manifest and replaces an earlier index.json. root is taken by value, so
// setting its annotations does not touch the caller's descriptor.
base::Error layout::finish(std::string_view name, std::string_view tag,
                           oci::Descriptor root) const {
  // The name "app" with the tag "1.0" gives "app:1.0"; the containerd annotation gets its
  // normalized form, the other one only the tag.
  const std::string fullName = fmt::format("{}:{}", name, tag);
  root.annotations = {
      {std::string(ociclient::kAnnotationRefName), std::string(tag)},
      {std::string(kAnnotationContainerdName), ociclient::NormalizeImageRef(fullName)},
  };
  oci::Index index{.media_type = std::string(oci::kMediaTypeImageIndex), .manifests = {root}};
  base::Result<std::string> text = base::json::Encode(oci::ToJSON(index));
  if (!text) return text.error();
  base::Result<base::fs::Root> dir = base::fs::Root::Create(root_, 0755);
  if (!dir) return dir.error();
  // Whole or not at all; a crash costs only the build that wrote them.
  constexpr auto kNoFlush = base::fs::Root::Flush::kNo;
  if (base::Error err =
          dir->WriteFileAtomic("index.json", *text + "\n", ".index-*", 0644, kNoFlush)) {
    return err;
  }
  // Written last, so that in a new directory the file that marks it as a layout appears only when
  // the index is already there.
  return dir->WriteFileAtomic("oci-layout", R"({"imageLayoutVersion":"1.0.0"})", ".oci-layout-*",
                              0644, kNoFlush);
}

// The data flow of one layer: tar entries into the tar writer, its bytes
// into the uncompressed hash and the compressor, the compressor's output
// into the file, the compressed hash and the size.
struct layerWriter::State {
  base::fs::Root root;       // the layout's directory
  base::fs::Root::Temp tmp;  // below root, in blobs/sha256, where the layer ends up
  std::string tmpPath;       // tmp's path, for messages
  // zlib's internal state points back to this struct, so it must not move after deflateInit2.
  z_stream z{};
  gz_header gzip{};  // read by zlib until the header is out: lives here
  // True only after deflateInit2 succeeded, so the destructor does not end a stream that was not
  // started.
  bool zReady = false;
  base::Hasher compressed, uncompressed;
  int64_t size = 0;            // compressed bytes written
  std::set<std::string> dirs;  // directory entries written
  // Set by close and abort; afterwards abort does nothing, so the file is not closed or removed
  // twice.
  bool closed = false;
  // The callback holds this, so a State must keep its address. That is why layerWriter owns it
  // through a pointer and moves only the pointer.
  tarWriter tar{[this](std::string_view data) { return compress(data, Z_NO_FLUSH); }};

  ~State() {
    if (zReady) deflateEnd(&z);
  }

  // Feeds data to the compressor and writes out what it gives back; with
  // Z_FINISH, until the member's trailer is out.
  base::Error compress(std::string_view data, int flush) {
    // Data passed with Z_FINISH is not hashed, so the finishing call must pass none; close gives
    // it an empty view.
    if (flush == Z_NO_FLUSH) uncompressed.Update(data);
    std::array<unsigned char, kLayoutChunk> out;
    // Runs at least once, because finishing comes with empty data and still has to drive the
    // compressor.
    do {
      // zlib counts input in a 32-bit uInt, so longer data goes in pieces of at most 1 GiB: 2.5
      // GiB become 1, 1 and 0.5. Only the last piece carries the caller's flush, or the stream
      // would end too early.
      const std::size_t part = std::min<std::size_t>(data.size(), 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z.avail_in = static_cast<uInt>(part);
      const int last = part == data.size() ? flush : Z_NO_FLUSH;
      int rc = Z_OK;
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        rc = deflate(&z, last);
        // Z_BUF_ERROR is let through on purpose: after output that exactly filled the buffer, the
        // next call may have nothing left to do, and the untouched buffer then ends the loop.
        if (rc == Z_STREAM_ERROR) return base::NewError("gzip: compression failed");
        const std::size_t produced = out.size() - z.avail_out;
        const std::string_view bytes(reinterpret_cast<const char*>(out.data()), produced);
        compressed.Update(bytes);
        size += static_cast<int64_t>(produced);
        if (base::Error err = base::fs::WriteAll(tmp.fd.get(), bytes, tmpPath)) return err;
      } while (z.avail_out == 0 || (last == Z_FINISH && rc != Z_STREAM_END));
      data.remove_prefix(part);
    } while (!data.empty());
    return {};
  }
};

base::Result<layerWriter> layout::newLayer() const {
  auto s = std::make_unique<layerWriter::State>();
  base::Result<base::fs::Root> root = base::fs::Root::Create(root_, 0755);
  if (!root) return std::unexpected(root.error());
  s->root = std::move(*root);
  const std::string blobs = blobsRel("sha256");
  if (base::Error err = s->root.MkdirAll(blobs, 0755)) return std::unexpected(err);
  base::Result<base::fs::Root::Temp> tmp = s->root.CreateTemp(blobs, ".layer-*");
  if (!tmp) return std::unexpected(tmp.error());
  s->tmp = std::move(*tmp);
  s->tmpPath = s->root.PathOf(s->tmp.rel);
  layerWriter w(std::move(s));  // from here on, a failure removes the file
  layerWriter::State& st = *w.state_;
  // The 16 added to the window bits of 15 selects the gzip format instead of zlib's own wrapper.
  if (deflateInit2(&st.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return std::unexpected(base::NewError("gzip: cannot start the compressor"));
  }
  st.zReady = true;
  st.gzip.os = 255;  // unknown system; no name, no comment, time 0
  // Must come after deflateInit2 and before the first deflate call, which is when zlib writes the
  // header. The fixed fields keep time and system out of the layer's digest.
  if (deflateSetHeader(&st.z, &st.gzip) != Z_OK) {
    return std::unexpected(base::NewError("gzip: cannot set the header"));
  }
  return w;
}

layerWriter::layerWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
layerWriter::layerWriter(layerWriter&&) noexcept = default;
// The layer this writer still holds is given up first, so its temporary file does not stay behind
// when the state is replaced.
layerWriter& layerWriter::operator=(layerWriter&& other) noexcept {
  if (this != &other) {
    abort();
    state_ = std::move(other.state_);
  }
  return *this;
}
layerWriter::~layerWriter() { abort(); }

// Tar names are relative and directories end in "/": "/usr/bin" becomes "usr/bin/" for type '5'
// and "usr/bin" otherwise. The time is 0 for every entry, so the digest depends on the content
// alone.
base::Error layerWriter::header(std::string_view p, char typeflag, uint32_t mode, int64_t size,
                                std::string_view linkname) {
  std::string name(p.substr(1));
  if (typeflag == '5') name += '/';
  return state_->tar.writeHeader({.name = std::move(name),
                                  .typeflag = typeflag,
                                  .mode = mode,
                                  .size = size,
                                  .linkname = std::string(linkname),
                                  .mtime = 0});
}

// Parents go first through the recursion, which ends at "/" or at a directory already written: for
// "/a/b" the entries are "a/" and then "a/b/". The dirs set keeps a directory shared by many files
// from appearing twice.
base::Error layerWriter::dir(std::string_view p) {
  if (p == "/" || state_->dirs.contains(std::string(p))) return {};
  if (base::Error err = checkEntryPath(p)) return err;
  if (base::Error err = dir(base::path::Dir(p))) return err;
  state_->dirs.insert(std::string(p));
  return header(p, '5', 0755, 0, "");
}

// The tar header comes before the content, so size must be known up front and read must deliver
// exactly that many bytes. Missing parent directories are written first. The mask drops the
// setuid, setgid and sticky bits.
base::Error layerWriter::file(std::string_view p, uint32_t mode, int64_t size,
                              const base::ReadFunc& read) {
  if (base::Error err = checkEntryPath(p)) return err;
  if (base::Error err = dir(base::path::Dir(p))) return err;
  if (base::Error err = header(p, '0', mode & 0777, size, "")) return err;
  std::string buf(kLayoutChunk, '\0');
  int64_t written = 0;
  for (;;) {
    base::Result<std::size_t> n = read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    if (base::Error err = state_->tar.write({buf.data(), *n})) return err;
    written += static_cast<int64_t>(*n);
  }
  // Catches a source that ended early, such as 3 bytes where the header says 5. The header is
  // already in the stream by then, so after an error the writer should be dropped, not closed.
  if (written != size) return base::Errorf("{}: wrote {} bytes, expected {}", p, written, size);
  return {};
}

// Serves content through file's reader interface. rest shrinks with each call, and once it is
// empty the reader returns 0, which ends the loop; empty content gives an entry of size 0.
base::Error layerWriter::bytes(std::string_view p, uint32_t mode, std::string_view content) {
  std::string_view rest = content;
  return file(p, mode, static_cast<int64_t>(content.size()),
              [&](char* buf, std::size_t size) -> base::Result<std::size_t> {
                const std::size_t n = std::min(size, rest.size());
                std::memcpy(buf, rest.data(), n);
                rest.remove_prefix(n);
                return n;
              });
}

// A link has no content, only the target in its header, so nothing is written after it.
base::Error layerWriter::symlink(std::string_view p, std::string_view target) {
  if (base::Error err = checkEntryPath(p)) return err;
  if (base::Error err = dir(base::path::Dir(p))) return err;
  return header(p, '2', 0777, 0, target);
}

// Finishes the layer and gives the file its digest as name. It can be called once; the hashes and
// the compressor are used up afterwards.
base::Result<layerWriter::Closed> layerWriter::close() {
  State& s = *state_;
  // Set first, so the destructor leaves the file alone; from here on the guard below removes it if
  // a step fails.
  s.closed = true;
  RemoveFile cleanup{s.root, s.tmp.rel};
  // The end of the archive goes through compress like all tar data, so it must be out before the
  // compressor is finished.
  base::Error err = s.tar.close();
  if (!err) err = s.compress({}, Z_FINISH);
  // The file is closed even after an error, and the earlier error is the one reported.
  base::Error closeErr = s.tmp.fd.Close(s.tmpPath);
  if (err) return std::unexpected(err);
  if (closeErr) return std::unexpected(closeErr);
  Closed out;
  out.descriptor.media_type = std::string(kMediaTypeLayer);
  out.descriptor.digest = "sha256:" + s.compressed.FinishHex();
  out.descriptor.size = s.size;
  // substr(7) skips "sha256:", leaving the hex part as the file name.
  if (base::Error err =
          s.root.Rename(s.tmp.rel, blobsRel("sha256") + "/" + out.descriptor.digest.substr(7))) {
    return std::unexpected(err);
  }
  cleanup.rel.clear();
  // Hash of the tar before compression, as the image configuration lists layers in diff_ids; the
  // descriptor's digest above covers the compressed file.
  out.diffID = "sha256:" + s.uncompressed.FinishHex();
  return out;
}

// Runs from the destructor and from move assignment, so it accepts a writer whose state was moved
// away. Errors are dropped because neither caller can return them.
void layerWriter::abort() {
  if (!state_ || state_->closed) return;
  state_->closed = true;
  (void)state_->tmp.fd.Close(state_->tmpPath);
  if (!state_->tmp.rel.empty()) (void)state_->root.Remove(state_->tmp.rel);
}

}  // namespace qob::image
