#include "internal/image/step_cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/base/hash.hpp"
#include "core/base/held_dir.hpp"
#include "core/base/json.hpp"
#include "core/base/path.hpp"
#include "core/base/quote.hpp"
#include "core/base/root.hpp"

namespace qob::image {
namespace {

namespace fs = base::fs;
using fs::UniqueFd;

constexpr size_t kCacheChunk = 128 * 1024;
constexpr size_t kBlock = 512;

// Copies everything from the descriptor in (named from) to out (named to).
base::Error CopyFd(int in, const std::string& from, int out, const std::string& to) {
  std::string buf(kCacheChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fs::MakePathError("read", from, errno);
    if (n == 0) return {};
    if (base::Error err = fs::WriteAll(out, std::string_view(buf.data(), n), to)) return err;
  }
}

// The decompressed bytes of a gzip file (one or more members), with the
// SHA-256 of the compressed and of the decompressed bytes taken on the way.
class GzipReader {
 public:
  explicit GzipReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    inflateInit2(&z_, 15 + 16);
  }
  ~GzipReader() { inflateEnd(&z_); }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Up to size decompressed bytes into buf; 0 at the end of the stream.
  base::Result<size_t> Read(char* buf, size_t size) {
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = static_cast<uInt>(size);
    while (z_.avail_out == size && !done_) {
      if (z_.avail_in == 0) {
        base::Result<size_t> n = Fill();
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
          if (member_started_) return std::unexpected(base::Errorf("unexpected EOF"));
          done_ = true;
          break;
        }
      }
      member_started_ = true;
      const int r = inflate(&z_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        // Another member may follow.
        inflateReset(&z_);
        member_started_ = false;
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        return std::unexpected(
            base::Errorf("gzip: {}", z_.msg != nullptr ? z_.msg : "invalid data"));
      }
    }
    const size_t got = size - z_.avail_out;
    tar_hash_.Update(std::string_view(buf, got));
    return got;
  }

  // Exactly size bytes, or an error ("unexpected EOF" when the stream ends).
  base::Error ReadFull(char* buf, size_t size) {
    while (size > 0) {
      base::Result<size_t> n = Read(buf, size);
      if (!n) return n.error();
      if (*n == 0) return base::Errorf("unexpected EOF");
      buf += *n;
      size -= *n;
    }
    return {};
  }

  // Skips size bytes of the stream.
  base::Error Skip(int64_t size) {
    std::array<char, kCacheChunk> buf;
    while (size > 0) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(size, buf.size()));
      if (base::Error err = ReadFull(buf.data(), want)) return err;
      size -= static_cast<int64_t>(want);
    }
    return {};
  }

  // Reads the rest of the stream.
  base::Error Drain() {
    std::array<char, kCacheChunk> buf;
    for (;;) {
      base::Result<size_t> n = Read(buf.data(), buf.size());
      if (!n) return n.error();
      if (*n == 0) return {};
    }
  }

  stepLayer Result() {
    return {"sha256:" + file_hash_.FinishHex(), "sha256:" + tar_hash_.FinishHex(), file_bytes_};
  }

 private:
  base::Result<size_t> Fill() {
    for (;;) {
      const ssize_t n = ::read(fd_, in_.data(), in_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(fs::MakePathError("read", path_, errno));
      file_hash_.Update(std::string_view(in_.data(), n));
      file_bytes_ += n;
      z_.next_in = reinterpret_cast<Bytef*>(in_.data());
      z_.avail_in = static_cast<uInt>(n);
      return static_cast<size_t>(n);
    }
  }

  int fd_;                            // the layer file
  std::string path_;                  // its path, for messages
  z_stream z_{};                      // the decompressor
  std::array<char, kCacheChunk> in_;  // compressed bytes not yet inflated
  base::Hasher file_hash_;            // of the compressed bytes
  base::Hasher tar_hash_;             // of the decompressed bytes
  int64_t file_bytes_ = 0;            // compressed bytes read
  bool member_started_ = false;       // inside a gzip member
  bool done_ = false;                 // the file has ended
};

// A tar header's octal (or base-256) number field.
base::Result<int64_t> TarNumber(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    int64_t v = static_cast<unsigned char>(field[0]) & 0x7f;
    for (char c : field.substr(1)) v = (v << 8) | static_cast<unsigned char>(c);
    return v;
  }
  int64_t v = 0;
  bool digits = false;
  for (char c : field) {
    if (c == '\0' || (c == ' ' && digits)) break;
    if (c == ' ') continue;
    if (c < '0' || c > '7') return std::unexpected(base::Errorf("archive/tar: invalid tar header"));
    v = v * 8 + (c - '0');
    digits = true;
  }
  return v;
}

std::string CString(std::string_view field) {
  return std::string(field.substr(0, field.find('\0')));
}

// The "path" record of a PAX extended header, or "".
std::string PaxPath(std::string_view records) {
  std::string path;
  while (!records.empty()) {
    const size_t space = records.find(' ');
    if (space == std::string_view::npos) break;
    size_t len = 0;
    for (char c : records.substr(0, space)) len = len * 10 + static_cast<size_t>(c - '0');
    if (len <= space + 1 || len > records.size()) break;
    const std::string_view record = records.substr(space + 1, len - space - 2);
    if (record.starts_with("path=")) path = std::string(record.substr(5));
    records.remove_prefix(len);
  }
  return path;
}

// True when name is a clean relative path.
bool CleanRelative(std::string_view name) {
  return !name.empty() && !name.starts_with('/') && base::path::Clean(name) == name &&
         name != ".." && !name.starts_with("../") && name.find('\\') == std::string_view::npos;
}

// Whether a header block's checksum field holds the sum of its bytes, the
// field counted as blanks; the sum of unsigned or of signed bytes, as tar
// writers differ.
bool ChecksumMatches(std::string_view h) {
  base::Result<int64_t> want = TarNumber(h.substr(148, 8));
  if (!want) return false;
  int64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < h.size(); ++i) {
    const char c = i >= 148 && i < 156 ? ' ' : h[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *want == unsigned_sum || *want == signed_sum;
}

// Checks the headers (their checksums) and entry names of the tar stream
// that r delivers.
base::Error CheckEntries(GzipReader& r) {
  std::string long_name;  // from a PAX or GNU long-name header, for the next entry
  std::array<char, kBlock> block;
  for (;;) {
    if (base::Error err = r.ReadFull(block.data(), kBlock)) return err;
    if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) return {};
    const std::string_view h(block.data(), kBlock);
    if (!ChecksumMatches(h)) return base::Errorf("archive/tar: invalid tar header");
    base::Result<int64_t> size = TarNumber(h.substr(124, 12));
    if (!size || *size < 0) return base::Errorf("archive/tar: invalid tar header");
    const char type = h[156];
    const int64_t padded = (*size + kBlock - 1) / kBlock * kBlock;
    if (type == 'x' || type == 'L') {
      if (*size > (1 << 20)) return base::Errorf("archive/tar: header too large");
      std::string data(static_cast<size_t>(padded), '\0');
      if (base::Error err = r.ReadFull(data.data(), data.size())) return err;
      data.resize(static_cast<size_t>(*size));
      long_name = type == 'x' ? PaxPath(data) : CString(data);
      continue;
    }
    if (type == 'g' || type == 'K') {
      if (base::Error err = r.Skip(padded)) return err;
      continue;
    }
    std::string name = long_name;
    long_name.clear();
    if (name.empty()) {
      name = CString(h.substr(0, 100));
      if (h.substr(257, 5) == "ustar") {
        const std::string prefix = CString(h.substr(345, 155));
        if (!prefix.empty()) name = prefix + "/" + name;
      }
    }
    std::string_view trimmed = name;
    if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    if (!CleanRelative(trimmed)) {
      return base::Errorf("entry {} is not a clean relative path", base::Quote(name));
    }
    if (base::Error err = r.Skip(padded)) return err;
  }
}

// The modification time of path.
base::Result<base::Time> modTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(fs::MakePathError("stat", path, errno));
  return base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

base::json::Value LayerJSON(const stepLayer& l) {
  return {{"digest", l.Digest}, {"diffID", l.DiffID}, {"size", l.Size}};
}

}  // namespace

std::string stepCache::entry(const std::string& key) const { return base::path::Join({dir, key}); }

std::optional<stepCache::Hit> stepCache::get(const std::string& key) const {
  if (dir.empty()) return std::nullopt;
  const std::string record = base::path::Join({entry(key), "layer.json"});
  base::Result<std::string> text = fs::ReadFile(record);
  if (!text) return std::nullopt;
  base::Result<base::json::Value> v = base::json::Parse(*text);
  if (!v || base::json::CheckRecord(*v, "stepLayer")) return std::nullopt;
  stepLayer layer;
  if (base::json::Field(*v, "digest", layer.Digest) ||
      base::json::Field(*v, "diffID", layer.DiffID) || base::json::Field(*v, "size", layer.Size) ||
      layer.Digest.empty()) {
    return std::nullopt;
  }
  touch(record);
  return Hit{base::path::Join({entry(key), "layer.tar.gz"}), layer};
}

base::Error stepCache::put(const std::string& key, const std::string& layer_file,
                           const stepLayer& layer) const {
  if (dir.empty()) return {};
  // The cache directory is the caller's choice; its entries are made and
  // replaced by name beneath it.
  base::Result<fs::Root> cache = fs::Root::Create(dir, 0755);
  if (!cache) return cache.error();
  // Held while it is filled; what a killed build left goes with the next
  // entry made here.
  base::Result<fs::HeldDir> held = fs::HeldDir::Create(*cache, ".tmp-");
  if (!held) return held.error();
  const std::string& tmp = held->Name();
  struct RemoveTemp {
    const fs::Root& cache;
    const std::string& name;
    ~RemoveTemp() { (void)cache.RemoveAll(name); }
  } remove{*cache, tmp};
  base::Result<fs::Root> filled = cache->OpenDir(tmp);
  if (!filled) return filled.error();
  if (base::Error err = filled->CopyFileIn(layer_file, "layer.tar.gz", 0666)) return err;
  base::Result<std::string> json = base::json::Encode(LayerJSON(layer));
  if (!json) return json.error();
  if (base::Error err = filled->WriteFileAtomic("layer.json", *json + "\n", ".layer-*.json", 0644,
                                                fs::Root::Flush::kNo)) {
    return err;
  }
  base::Error err = cache->Rename(tmp, key, /*no_replace=*/true);
  if (!err || !fs::IsExist(err)) return err;
  // An older entry of the key: moved aside in one rename (onto an empty
  // directory of our own), so that no other build ever sees it half
  // removed, then replaced.
  base::Result<fs::HeldDir> aside = fs::HeldDir::Create(*cache, ".tmp-");
  if (!aside) return aside.error();
  err = cache->Rename(key, aside->Name());
  base::Error removed = cache->RemoveAll(aside->Name());
  if (err && !fs::IsNotExist(err)) return err;
  if (removed) return removed;
  err = cache->Rename(tmp, key, /*no_replace=*/true);
  // Another build stored the same key meanwhile: its entry holds the same
  // layer (the key covers everything the layer comes from), so it stays.
  if (err && fs::IsExist(err)) return {};
  return err;
}

base::Result<stepLayer> checkLayer(const std::string& path) {
  base::Result<UniqueFd> fd = fs::OpenRead(path);
  if (!fd) return std::unexpected(fd.error());
  GzipReader r(fd->get(), path);
  if (base::Error err = CheckEntries(r)) return std::unexpected(base::Errorf("layer: {}", err));
  if (base::Error err = r.Drain()) return std::unexpected(base::Errorf("layer: {}", err));
  return r.Result();
}

base::Result<InDir> openDirOf(const std::string& path, bool create) {
  const std::string dir = base::path::Dir(path);
  base::Result<fs::Root> root = create ? fs::Root::Create(dir, 0755) : fs::Root::Open(dir);
  if (!root) return std::unexpected(root.error());
  return InDir{.dir = std::move(*root), .name = base::path::Base(path)};
}

base::Error copyFile(const std::string& src, const fs::Root& into, const std::string& rel) {
  base::Result<UniqueFd> in = fs::OpenRead(src);
  if (!in) return in.error();
  base::Result<UniqueFd> out = into.OpenFile(rel, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!out) return out.error();
  const std::string dst = into.PathOf(rel);
  base::Error err = CopyFd(in->get(), src, out->get(), dst);
  base::Error close_err = out->Close(dst);
  return err ? err : close_err;
}

base::Error copyFile(const std::string& src, const std::string& dst) {
  base::Result<InDir> to = openDirOf(dst, /*create=*/false);
  if (!to) return to.error();
  return copyFile(src, to->dir, to->name);
}

base::Error linkBlob(const std::string& src, const fs::Root& into, const std::string& rel) {
  if (const std::string dir = base::path::Dir(rel); dir != ".") {
    if (base::Error err = into.MkdirAll(dir, 0755)) return err;
  }
  if (base::Result<InDir> from = openDirOf(src, /*create=*/false)) {
    base::Error err = into.Link(from->dir, from->name, rel);
    const auto* le = base::As<fs::LinkError>(err);
    if (!err || (le != nullptr && le->errno_value == EEXIST)) return {};
  }
  return copyFile(src, into, rel);
}

base::Error linkBlob(const std::string& src, const std::string& dst) {
  base::Result<InDir> to = openDirOf(dst, /*create=*/true);
  if (!to) return to.error();
  return linkBlob(src, to->dir, to->name);
}

void touch(const std::string& path) {
  // Through the open file: a time is never set by path.
  if (base::Result<UniqueFd> fd = fs::OpenRead(path)) (void)::futimens(fd->get(), nullptr);
}

base::Result<fs::Flock> lockStepCache(const std::string& root) {
  if (base::Result<fs::Root> made = fs::Root::Create(root, 0755); !made) {
    return std::unexpected(made.error());
  }
  return fs::Flock::Acquire(base::path::Join({root, "lock"}), fs::Flock::Mode::kShared);
}

base::Partial<StepPruneReport> PruneSteps(const std::string& root, base::Duration olderThan,
                                          bool all, bool dryRun, const base::Clock& clock) {
  base::fs::FreedSpace freed;
  return PruneSteps(root, olderThan, all, dryRun, freed, clock);
}

base::Partial<StepPruneReport> PruneSteps(const std::string& root, base::Duration olderThan,
                                          bool all, bool dryRun, base::fs::FreedSpace& freed,
                                          const base::Clock& clock) {
  StepPruneReport report;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 && errno == ENOENT) return {report, {}};
  base::Result<fs::Flock> lock =
      fs::Flock::TryAcquire(base::path::Join({root, "lock"}), fs::Flock::Mode::kExclusive);
  if (!lock) return {report, lock.error()};
  if (!*lock) {
    report.Skipped = std::string(kStepCacheBusy);
    return {report, {}};
  }
  const base::Time cutoff = clock.Now().Add(-olderThan);
  // Entries are removed by name beneath the cache's root.
  base::Result<fs::Root> cache = fs::Root::Open(root);
  if (!cache) return {report, cache.error()};

  auto remove = [&](const std::string& rel) -> base::Error {
    const std::string path = cache->PathOf(rel);
    report.Bytes += freed.RemoveTree(path);
    if (dryRun) return {};
    if (base::Error err = cache->RemoveAll(rel)) return base::Errorf("remove {}: {}", path, err);
    return {};
  };
  struct Kind {
    std::string name;                                  // the directory in the root
    std::optional<std::vector<std::string>>* removed;  // its list in the report
    std::string record;                                // the file whose time is the last use
  };
  for (const Kind& kind : {Kind{"layers", &report.RemovedLayers, "layer.json"},
                           Kind{"downloads", &report.RemovedDownloads, ""}}) {
    const std::string dir = base::path::Join({root, kind.name});
    base::Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(dir);
    if (!entries && fs::IsNotExist(entries.error())) continue;
    if (!entries) return {report, entries.error()};
    for (const fs::DirEntry& e : *entries) {  // ReadDir sorts by name
      const std::string path = base::path::Join({dir, e.name});
      if (!all) {
        base::Result<base::Time> used =
            modTime(kind.record.empty() ? path : base::path::Join({path, kind.record}));
        if (used && *used > cutoff) continue;
      }
      if (base::Error err = remove(kind.name + "/" + e.name)) return {report, err};
      if (!*kind.removed) kind.removed->emplace();
      (*kind.removed)->push_back(e.name);
    }
  }
  const std::string velund = base::path::Join({root, "velund"});
  if (all && ::lstat(velund.c_str(), &st) == 0) {
    if (base::Error err = remove("velund")) return {report, err};
    report.RemovedVelund = true;
  }
  return {report, {}};
}

base::json::Value ToJSON(const StepPruneReport& r) {
  auto list = [](const std::optional<std::vector<std::string>>& l) {
    return l ? base::json::Value(*l) : base::json::Value(nullptr);
  };
  base::json::Value v = base::json::Value::object();
  v["removed_step_layers"] = list(r.RemovedLayers);
  v["removed_downloads"] = list(r.RemovedDownloads);
  if (r.RemovedVelund) v["removed_velund_storage"] = true;
  v["removed_step_bytes"] = r.Bytes;
  base::json::PutIfNotEmpty(v, "skipped", r.Skipped);
  return v;
}

}  // namespace qob::image
