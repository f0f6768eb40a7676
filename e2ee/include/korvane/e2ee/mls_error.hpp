#pragma once

#include <stdexcept>
#include <string>

namespace korvane::e2ee {

// Failure inside the MLS implementation. Thrown only within this layer; every public operation that
// can fail catches it and returns E2eeError::Mls with this text.
class MlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure of the TLS presentation codec (decoding or encoding).
class CodecError : public MlsError {
 public:
  using MlsError::MlsError;
};

}  // namespace korvane::e2ee
