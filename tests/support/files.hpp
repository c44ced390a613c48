#pragma once

// Small file queries for tests: whether something is there, its mode, its
// identity, and the names in a directory.

#include <sys/stat.h>

#include <string>
#include <vector>

namespace qob::tests::support {

// lstat of path; a failure fails the test and gives a zeroed record.
struct stat Lstat(const std::string& path);

// The permission bits (and set-id and sticky bits) of path, not following
// a final link.
mode_t ModeOf(const std::string& path);

// True when path names anything, a dangling link included.
bool Exists(const std::string& path);

// True when a and b are the same file (device and inode).
bool SameFile(const std::string& a, const std::string& b);

// The names in dir, sorted; empty when it cannot be read.
std::vector<std::string> Names(const std::string& dir);

}  // namespace qob::tests::support
