#pragma once

// Handmade layers for tests: gzip-compressed tar streams of empty entries
// with any names, the unclean ones included.

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/image/tar.hpp"

namespace qob::image::fixtures {

// The gzip member of data.
inline std::string Gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A tar stream of empty entries with these names (directories end in "/").
inline std::string Tar(const std::vector<std::string>& names) {
  std::string out;
  tarWriter w([&](std::string_view d) {
    out.append(d);
    return base::Error();
  });
  for (const std::string& n : names) {
    EXPECT_FALSE(
        w.writeHeader({.name = n, .typeflag = n.ends_with('/') ? '5' : '0', .mode = 0644}));
  }
  EXPECT_FALSE(w.close());
  return out;
}

}  // namespace qob::image::fixtures
