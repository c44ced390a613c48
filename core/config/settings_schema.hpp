#pragma once

// The schema of the settings record that qob reads from zorvik.yaml
// (registries, ca_cert, insecure_store, signing, macos_codesign, hooks):
// what the config command and the doctor check a settings file's keys
// against. One definition, so that the program and the tests of the
// settings commands cannot drift apart.

#include "core/config/schema.hpp"

namespace qob::core::config {

// The description of qob's settings record, for finding keys it does not
// know. Built once; safe to use from any thread.
const Schema& SettingsSchema();

}  // namespace qob::core::config
