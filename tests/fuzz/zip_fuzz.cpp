// Fuzzes the zip reader, which reads installer payloads and editor
// extensions as they were downloaded.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/zip/zip.hpp"
#include "tests/fuzz/driver.hpp"

namespace {

using qob::core::zip::Entry;
using qob::core::zip::Reader;

// Small caps, so that an input that declares much is refused quickly.
constexpr qob::core::zip::Limits kLimits{.max_entry = 1 << 20, .max_total = 4 << 20};
// The densest a Deflate stream can be, as the reader allows it.
constexpr uint64_t kMaxRatio = 1032;

void check(std::string_view input) {
  qob::base::Result<Reader> r = Reader::Open(input, kLimits);
  if (!r) return;
  // What an opened archive declares fits in it, without overlaps.
  uint64_t total = 0;
  std::vector<const Entry*> by_offset;
  for (const Entry& e : r->entries()) {
    if (e.data_offset + e.compressed > input.size()) std::abort();
    if (e.method == 0 && e.size != e.compressed) std::abort();
    if (e.method == 8 && e.size > e.compressed * kMaxRatio + 8) std::abort();
    if (e.size <= kLimits.max_entry) total += e.size;
    by_offset.push_back(&e);
  }
  if (total > kLimits.max_total) std::abort();
  std::sort(by_offset.begin(), by_offset.end(),
            [](const Entry* a, const Entry* b) { return a->header_offset < b->header_offset; });
  for (size_t i = 1; i < by_offset.size(); ++i) {
    if (by_offset[i - 1]->data_offset + by_offset[i - 1]->compressed >
        by_offset[i]->header_offset) {
      std::abort();
    }
  }
  // A read gives exactly the declared content; a prefix is its beginning.
  for (const Entry& e : r->entries()) {
    qob::base::Result<std::string> whole = r->Read(e);
    if (whole && whole->size() != e.size) std::abort();
    qob::base::Result<std::string> prefix = r->ReadPrefix(e, 16);
    if (prefix && prefix->size() > std::min<uint64_t>(16, e.size)) std::abort();
    if (whole && prefix && !whole->starts_with(*prefix)) std::abort();
  }
}

}  // namespace

int main(int argc, char** argv) {
  return qob::tests::fuzz::Main(
      argc, argv,
      {.name = "zip_fuzz",
       .run = check,
       .dictionary = {std::string("PK\x03\x04", 4), std::string("PK\x01\x02", 4),
                      std::string("PK\x05\x06", 4), std::string("\xff\xff\xff\xff", 4),
                      std::string("\x00\x00\x00\x80", 4), std::string("\x08\x00", 2),
                      std::string("\x00\x00", 2), std::string("\xff\xff", 2), "recipe.json",
                      "qob"}});
}
