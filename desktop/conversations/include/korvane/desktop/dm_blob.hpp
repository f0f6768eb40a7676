#pragma once

// The byte form of a conversation device's MLS state: "TTD1", then the identity, the signature
// public key and every key-store entry in ascending key order, each length a big-endian u32.

#include <expected>

#include "korvane/e2ee/bytes.hpp"
#include "korvane/e2ee/e2ee_error.hpp"
#include "korvane/e2ee/mls_identity.hpp"

namespace korvane::desktop {

inline constexpr std::string_view kDeviceStateMagic = "TTD1";

// The key store is read under its read lock; an unusable store gives "Speicher gesperrt".
std::expected<e2ee::Bytes, e2ee::E2eeError> write_device_state(e2ee::ByteView identity,
                                                               e2ee::ByteView signature_public,
                                                               const e2ee::KeyStore& store);

struct DeviceState {
  e2ee::Bytes identity;
  e2ee::Bytes signature_public;
  // Over a new key store holding the entries, with the key pair stored under the public key.
  e2ee::MlsIdentity mls;
};

// Every malformation, and a key store without the key pair, is "ungültiger Gerätezustand".
std::expected<DeviceState, e2ee::E2eeError> read_device_state(e2ee::ByteView blob);

}  // namespace korvane::desktop
