#pragma once

// Test helpers: the description of a settings record shaped like qob's
// (registries, ca_cert, insecure_store, signing, macos_codesign, hooks) and
// the fixtures under testdata/.

#include <string>

#include "core/base/fs.hpp"
#include "core/config/schema.hpp"

namespace qob::core::configcmd::testing {

inline const config::Schema& SettingsSchema() {
  using config::ListSchema;
  using config::MapSchema;
  using config::OpaqueSchema;
  using config::RecordSchema;
  static const config::SchemaPtr kSchema = [] {
    const config::SchemaPtr text = OpaqueSchema();
    const config::SchemaPtr texts = ListSchema(text);
    return RecordSchema({
        {"registries",
         ListSchema(RecordSchema(
             {{"name", text}, {"registry", text}, {"username", text}, {"password", text}}))},
        {"ca_cert", text},
        {"insecure_store", text},
        {"signing", RecordSchema({{"auto_sign_keys", text},
                                  {"quessa", RecordSchema({{"bin", text}, {"config", text}})}})},
        {"macos_codesign", RecordSchema({{"identity", text},
                                         {"keychain", text},
                                         {"keychain_password_file", text},
                                         {"identifier_prefix", text}})},
        {"hooks", MapSchema(ListSchema(RecordSchema(
                      {{"match", text}, {"run", texts}, {"env", texts}, {"timeout", text}})))},
    });
  }();
  return *kSchema;
}

// A file of testdata/ (tests run in the package directory).
inline std::string Fixture(const std::string& rel) {
  base::Result<std::string> data = base::fs::ReadFile("testdata/" + rel);
  return data ? *data : "<missing fixture " + rel + ">";
}

}  // namespace qob::core::configcmd::testing
