#pragma once

// A fresh private directory for one test, removed with everything in it when
// the TempDir goes away. Failures to create or fill it fail the test.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qob::tests::support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory itself.
  const std::string& path() const { return path_; }
  // path() + "/" + rel.
  std::string Path(std::string_view rel) const;
  // Writes content to rel with mode, creating missing parent directories;
  // returns the full path.
  std::string Put(std::string_view rel, std::string_view content, mode_t mode = 0644) const;
  // The content of rel ("" when it cannot be read, which fails the test).
  std::string Read(std::string_view rel) const;

 private:
  std::string path_;  // absolute path of the directory
};

}  // namespace qob::tests::support
