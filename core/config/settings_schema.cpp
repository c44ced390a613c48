/*
 * Describes the settings record as one schema tree, built on the first call and returned by
 * reference from then on.
 */
#include "core/config/settings_schema.hpp"

namespace qob::core::config {

const Schema& SettingsSchema() {
  static const SchemaPtr kSchema = [] {
    // One opaque node serves the scalar fields and one list node serves run and env; sharing works
    // because nodes are const once built. The map under hooks accepts any event name, while the
    // keys inside a hook are still checked.
    const SchemaPtr text = OpaqueSchema();
    const SchemaPtr texts = ListSchema(text);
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

}  // namespace qob::core::config
