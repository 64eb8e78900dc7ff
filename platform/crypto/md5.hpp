#pragma once

// MD5 (RFC 1321). Only for checking old checksums; never for anything that
// needs collision resistance.

#include <array>
#include <cstdint>

#include "platform/crypto/bytes.hpp"

namespace vael::crypto {

using Md5Digest = std::array<std::uint8_t, 16>;

Md5Digest md5(ByteView input);

}  // namespace vael::crypto
