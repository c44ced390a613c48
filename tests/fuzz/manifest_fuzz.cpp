// Fuzzes the reading of package manifests, which arrive from any registry.

#include "internal/manifest/manifest.hpp"
#include "tests/fuzz/driver.hpp"

int main(int argc, char** argv) {
  using namespace qob;
  return tests::fuzz::Main(
      argc, argv,
      {.name = "manifest_fuzz",
       .run =
           [](std::string_view input) {
             base::Result<manifest::Manifest> m = manifest::Unmarshal(input);
             if (!m) return;
             if (m->Validate()) return;
             // A valid manifest must encode, and read back as the same record.
             base::Result<std::string> again = manifest::Marshal(*m);
             if (!again) std::abort();
             base::Result<manifest::Manifest> back = manifest::Unmarshal(*again);
             if (!back || !(*back == *m)) std::abort();
           },
       .dictionary = {"\"schema_version\":2", "\"files\":", "\"operations\":", "\"service\":",
                      "\"platform\":", "\"site\":", "\"project\":", "\"entrypoints\":", "null",
                      "true", "1e309", "-1", "\"sha256:", "\\u0000", "\\ud800", "[[[[", "{}"}});
}
