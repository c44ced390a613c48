#pragma once

// The OCI image layout writer of image builds: content-addressed blobs under
// blobs/sha256 of a layout directory, "index.json" and "oci-layout", and
// the reproducible layers (gzip-compressed tar) that image builds make.
//
// No blob ever stands under its final name before it is complete: every
// blob and layer is written to a private temporary file (mode 0600) in
// blobs/sha256 and renamed onto its digest path only when it is finished
// and, for blobs whose digest is known in advance, verified.
//
// Layers come out the same byte for byte whenever their entries are the
// same: every entry has the Unix epoch as time, owner 0:0 without names,
// directories 0755 and links 0777; a directory entry is written once per
// layer for each parent, right before its first child; the gzip member
// carries no name and no time. Entry names must be clean absolute image
// paths; anything else is refused before it reaches the archive.
//
// A layout holds only its root path; a layerWriter belongs to one flow at a
// time. Several writers of one layout may be open at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/io.hpp"
#include "core/base/json.hpp"
#include "internal/oci/descriptor.hpp"
#include "internal/ociclient/base_image.hpp"
#include "internal/ociclient/image_config.hpp"

namespace qob::image {

inline constexpr std::string_view kMediaTypeLayer = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr std::string_view kAnnotationContainerdName = "io.containerd.image.name";

// The JSON form of an image configuration: members in the OCI order,
// optional ones left out when empty, "config" always present, the sets
// ExposedPorts and Volumes as objects of empty objects, sorted.
base::json::Value ToJSON(const ociclient::ImageConfig& config);

class layerWriter;

class layout {
 public:
  // root must exist or be creatable; nothing is touched until a write.
  explicit layout(std::string root) : root_(std::move(root)) {}

  const std::string& root() const { return root_; }

  // <root>/blobs/<algorithm>/<encoded>; the digest must have been checked.
  std::string blobPath(std::string_view digest) const;

  // Stores value, encoded compactly (Go's escaping, members as built), as a
  // blob; an existing blob of the same digest is replaced by the same bytes.
  base::Result<oci::Descriptor> putJSON(std::string_view mediaType,
                                        const base::json::Value& value) const;

  // Stores a blob whose digest and size are known, from its stream, checking
  // both before the blob gets its name: "size %d, expected %d", "digest %s,
  // expected %s", "unsupported digest algorithm %s" (checked before
  // anything is read), or the digest check's error for a malformed digest.
  // A blob that exists already is not written again; its stream is read and
  // discarded. The stream may restart (see oci::BlobSink).
  base::Error putStream(const ociclient::LayerStream& stream, const oci::Descriptor& d) const;
  // putStream over a reader, read to its end.
  base::Error putVerified(const base::ReadFunc& read, const oci::Descriptor& d) const;

  // Writes the blob of digest through a private temporary file handed to
  // write (its descriptor and path), then renames it onto the blob path.
  // The temporary file is removed on every failure.
  base::Error writeBlob(
      std::string_view digest,
      const std::function<base::Error(int fd, const std::string& path)>& write) const;

  // Writes index.json (one image index naming root, whose annotations become
  // the tag as "org.opencontainers.image.ref.name" and name:tag normalised
  // as "io.containerd.image.name"; indented, final newline, 0644) and
  // oci-layout (0644, no newline).
  base::Error finish(std::string_view name, std::string_view tag, oci::Descriptor root) const;

  // Starts a layer in a private temporary file.
  base::Result<layerWriter> newLayer() const;

 private:
  std::string root_;  // the layout's directory
};

// One layer being written: a tar stream, gzip-compressed into a temporary
// file, both streams hashed on the way. Move-only; a writer that goes away
// before close() removes its temporary file (abort).
class layerWriter {
 public:
  layerWriter(layerWriter&&) noexcept;
  layerWriter& operator=(layerWriter&&) noexcept;
  ~layerWriter();

  // A directory entry for p and each missing parent ("/" gets none).
  base::Error dir(std::string_view p);
  // A regular file of size bytes from read; "%s: wrote %d bytes, expected %d"
  // when read ends early, the tar writer's error when it has more.
  base::Error file(std::string_view p, uint32_t mode, int64_t size, const base::ReadFunc& read);
  // file() over content.
  base::Error bytes(std::string_view p, uint32_t mode, std::string_view content);
  // A symbolic link at p to target.
  base::Error symlink(std::string_view p, std::string_view target);

  // Finishes the layer and moves it onto its digest path. Returns its
  // descriptor (media type, digest and size of the compressed blob) and its
  // diff ID (the digest of the tar stream).
  struct Closed {
    oci::Descriptor descriptor;
    std::string diffID;
  };
  base::Result<Closed> close();
  // Drops an unfinished layer (its temporary file); nothing after close().
  void abort();

 private:
  friend class layout;
  struct State;
  explicit layerWriter(std::unique_ptr<State> state);

  base::Error header(std::string_view p, char typeflag, uint32_t mode, int64_t size,
                     std::string_view linkname);

  std::unique_ptr<State> state_;  // null when moved from
};

// A well-formed digest of a supported algorithm: "sha256:" and 64 lower-case
// hex digits. Errors: the digest check's for a malformed digest,
// "unsupported digest algorithm %s" for another well-formed algorithm.
base::Error checkBlobDigest(std::string_view digest);

}  // namespace qob::image
