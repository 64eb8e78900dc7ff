#include "platform/net/endpoint_id.hpp"

#include <gcrypt.h>

#include <algorithm>
#include <mutex>

namespace vael::net {
namespace {

void init_gcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

struct Mpi {
  gcry_mpi_t m = nullptr;
  Mpi() : m(gcry_mpi_new(256)) {}
  explicit Mpi(unsigned long v) : m(gcry_mpi_set_ui(nullptr, v)) {}
  ~Mpi() { gcry_mpi_release(m); }
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_valid_ed25519_point(std::span<const std::uint8_t, 32> bytes) {
  init_gcrypt();
  // y is the little-endian number without the top bit, which holds x's sign.
  std::array<std::uint8_t, 32> be{};
  std::reverse_copy(bytes.begin(), bytes.end(), be.begin());
  const bool x_sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;

  Mpi p;  // 2^255 - 19
  gcry_mpi_set_ui(p.m, 0);
  gcry_mpi_set_bit(p.m, 255);
  gcry_mpi_sub_ui(p.m, p.m, 19);

  gcry_mpi_t y_raw = nullptr;
  if (gcry_mpi_scan(&y_raw, GCRYMPI_FMT_USG, be.data(), be.size(), nullptr) != 0) return false;
  Mpi y;
  gcry_mpi_set(y.m, y_raw);
  gcry_mpi_release(y_raw);
  if (gcry_mpi_cmp(y.m, p.m) >= 0) return false;

  // d = -121665 / 121666 mod p
  Mpi d, num(121665), den(121666), inv, zero(0);
  gcry_mpi_subm(num.m, zero.m, num.m, p.m);
  gcry_mpi_invm(inv.m, den.m, p.m);
  gcry_mpi_mulm(d.m, num.m, inv.m, p.m);

  // x^2 = (y^2 - 1) / (d y^2 + 1); a root exists iff that is zero or a square.
  Mpi y2, u, v, one(1), w, e, r;
  gcry_mpi_mulm(y2.m, y.m, y.m, p.m);
  gcry_mpi_subm(u.m, y2.m, one.m, p.m);
  gcry_mpi_mulm(v.m, d.m, y2.m, p.m);
  gcry_mpi_addm(v.m, v.m, one.m, p.m);
  if (gcry_mpi_cmp_ui(v.m, 0) == 0) return false;
  gcry_mpi_invm(inv.m, v.m, p.m);
  gcry_mpi_mulm(w.m, u.m, inv.m, p.m);
  if (gcry_mpi_cmp_ui(w.m, 0) == 0) return !x_sign;  // x = 0 has no negative form
  gcry_mpi_sub_ui(e.m, p.m, 1);
  gcry_mpi_rshift(e.m, e.m, 1);
  gcry_mpi_powm(r.m, w.m, e.m, p.m);  // Euler's criterion
  return gcry_mpi_cmp_ui(r.m, 1) == 0;
}

std::expected<EndpointId, NetError> EndpointId::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32)
    return std::unexpected(NetError::make(NetErrorKind::invalid_input,
                                          "endpoint id must be 32 bytes, got " + std::to_string(bytes.size())));
  std::array<std::uint8_t, 32> raw{};
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  if (!is_valid_ed25519_point(raw))
    return std::unexpected(
        NetError::make(NetErrorKind::invalid_input, "endpoint id is not a valid Ed25519 public key"));
  return EndpointId(raw);
}

std::string EndpointId::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : bytes_) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

std::string EndpointId::short_string() const { return to_string().substr(0, 10); }

std::expected<EndpointId, NetError> parse_endpoint_id(std::string_view text) {
  if (text.size() != 64)
    return std::unexpected(NetError::make(
        NetErrorKind::invalid_input,
        "invalid endpoint id: expected 64 hex characters (32 bytes), got " + std::to_string(text.size()) +
            " characters"));
  std::array<std::uint8_t, 32> raw{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return std::unexpected(
          NetError::make(NetErrorKind::invalid_input, "invalid endpoint id: not a hexadecimal text"));
    raw[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  auto id = EndpointId::from_bytes(raw);
  if (!id) return std::unexpected(NetError::make(NetErrorKind::invalid_input, "invalid endpoint id: " + id.error().text));
  return id;
}

}  // namespace vael::net
