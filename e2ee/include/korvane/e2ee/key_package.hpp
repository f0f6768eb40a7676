#pragma once

// Creating key packages for an identity and validating received ones (RFC 9420 section 10).

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "korvane/e2ee/e2ee_error.hpp"
#include "korvane/e2ee/mls_identity.hpp"
#include "korvane/e2ee/mls_messages.hpp"

namespace korvane::e2ee {

// A key package is valid from an hour before its creation until 84 days after it.
inline constexpr std::uint64_t key_package_backdate_seconds = 3600;
inline constexpr std::uint64_t key_package_lifetime_seconds = 7'257'600;
inline constexpr std::size_t key_package_batch_size = 20;

// Whole seconds since the Unix epoch from the system clock.
std::uint64_t unix_now();

// Builds, signs and encodes one bare KeyPackage; its private keys go into the identity's key
// store. Refused when the identity's key pair is not Ed25519.
std::expected<Bytes, E2eeError> create_key_package(MlsIdentity& identity);
std::expected<Bytes, E2eeError> create_key_package(MlsIdentity& identity, std::uint64_t now);
// Exactly 20 key packages in creation order; the first failure ends the batch.
std::expected<std::vector<Bytes>, E2eeError> generate_key_packages(MlsIdentity& identity);

// Decodes one bare KeyPackage (nothing may follow it) and validates it at time `now`.
std::expected<mls::KeyPackage, E2eeError> validate_key_package(ByteView encoded, std::uint64_t now);
// Validates in order and stops at the first failure, leaving later packages undecoded.
std::expected<std::vector<mls::KeyPackage>, E2eeError> validate_key_packages(std::span<const ByteView> encoded);
std::expected<std::vector<mls::KeyPackage>, E2eeError> validate_key_packages(std::span<const ByteView> encoded,
                                                                              std::uint64_t now);

namespace mls {
// The checks of validate_key_package on a decoded package; throws MlsError.
void check_key_package(const KeyPackage& kp, std::uint64_t now);
// The capabilities this client advertises.
Capabilities own_capabilities();
}  // namespace mls

}  // namespace korvane::e2ee
