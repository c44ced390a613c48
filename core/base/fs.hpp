#pragma once

// File-system operations with Go-style error texts: every failure of a
// system call is an Error "<op> <path>: <reason>" (for example
// "open /x: no such file or directory") carrying a PathError payload, so
// IsNotExist and IsExist work through any wrapping.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qob::base::fs {

// Payload of a failed system call on a path.
struct PathError {
  std::string op;    // "open", "read", "rename", "mkdir", "lstat", ...
  std::string path;  // the path as given
  int errno_value;   // the errno of the call
};

// Payload of a failed system call on two paths (rename, link).
struct LinkError {
  std::string op;        // "rename", "link"
  std::string old_path;  // the source as given
  std::string new_path;  // the target as given
  int errno_value;       // the errno of the call
};

// The system's text for an errno with its first letter lowered, as errors
// print it: "no such file or directory".
std::string ErrnoText(int errno_value);

// The error "<op> <path>: <strerror in lower case>" with a PathError payload.
Error MakePathError(std::string_view op, std::string_view path, int errno_value);

// The error "<op> <old> <new>: <strerror in lower case>" with a LinkError
// payload.
Error MakeLinkError(std::string_view op, std::string_view old_path, std::string_view new_path,
                    int errno_value);

// True when err wraps a PathError or LinkError of ENOENT (or ENOTDIR) /
// EEXIST (or ENOTEMPTY).
bool IsNotExist(const Error& err);
bool IsExist(const Error& err);

// The cause of CreateTemp refusing a pattern with a "/".
inline const Error ErrPatternHasSeparator = Sentinel("pattern contains path separator");

// A file descriptor closed when the owner goes away. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership.
  int release();
  // Closes now and reports the error of close ("close <path>: ...").
  Error Close(std::string_view path);

 private:
  int fd_ = -1;  // -1 when empty
};

// Opens path for reading only, with open(2) flags added to O_RDONLY
// (O_CLOEXEC always). Flags that write or create (O_WRONLY, O_RDWR,
// O_CREAT, O_TRUNC, O_APPEND, O_TMPFILE) are refused with EINVAL: a file is
// written only beneath a Root (root.hpp).
// (The path-taking writers are fs_by_path.hpp's, for the walker and tests.)
Result<UniqueFd> OpenRead(const std::string& path, int flags = 0);

// Writes all of data to fd, retrying short writes; a failure is
// "write <path>: ...".
Error WriteAll(int fd, std::string_view data, std::string_view path);

// Copies the whole of the file src (at offset 0) into the empty file dst: a
// reflink where the file system shares extents, else an in-kernel copy,
// else reads and writes. Failures are "read <src_path>: ..." and
// "write <dst_path>: ...".
Error CopyContent(int src, const std::string& src_path, int dst, const std::string& dst_path);

// The whole content of a file. A directory fails with
// "read <path>: is a directory". open_flags are added to O_RDONLY (with
// O_NOFOLLOW a link fails with "open <path>: too many levels of symbolic
// links").
Result<std::string> ReadFile(const std::string& path, int open_flags = 0);

struct DirEntry {
  std::string name;
  mode_t type;  // S_IFREG, S_IFDIR, S_IFLNK, ... (from lstat)
  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
};

// The entries of a directory but "." and "..", sorted by name in byte order;
// types are lstat's (links are not followed).
Result<std::vector<DirEntry>> ReadDir(const std::string& path);
// The same for the directory open as dir (read access, not O_PATH), which
// it takes over; path names it in messages.
Result<std::vector<DirEntry>> ReadDir(UniqueFd dir, const std::string& path);

// Walks root and everything under it in byte order of names, depth-first,
// never following symbolic links. visit gets the path relative to root
// ("" for root itself, slash-separated) and the entry; returning
// ErrSkipDir from a directory skips its contents, any other error stops the
// walk and is returned.
inline const Error ErrSkipDir = Sentinel("skip this directory");
Error Walk(const std::string& root,
           const std::function<Error(const std::string& rel, const DirEntry& entry)>& visit);

// An advisory lock (flock) on an open file, released when the Flock goes
// away or the process ends. The lock file is opened read-write and created
// with mode 0644 when missing. The lock belongs to the open file, so a second
// Acquire in the same process is refused (or waits) like any other. Move-only.
class Flock {
 public:
  enum class Mode { kShared, kExclusive };
  // Blocks until the lock is held.
  static Result<Flock> Acquire(const std::string& path, Mode mode);
  // Returns an empty Flock (no error) when another holder has it.
  static Result<Flock> TryAcquire(const std::string& path, Mode mode);

  Flock() = default;
  explicit operator bool() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }

  // Unlocks and closes now; the error of unlocking ("flock <path>: ..."),
  // else that of closing. The Flock is empty afterwards in either case; an
  // empty Flock returns no error.
  Error Release();

 private:
  Flock(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  static Result<Flock> Lock(const std::string& path, Mode mode, bool wait);

  UniqueFd fd_;       // the open lock file; closing it releases the lock
  std::string path_;  // the lock file, for messages
};

}  // namespace qob::base::fs
