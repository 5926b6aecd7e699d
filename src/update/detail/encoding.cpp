#include "update/detail/encoding.h"
#include "util/decimal.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <openssl/bn.h>

namespace skiff::detail {

namespace {

// Reads `count` ASCII digits at `pos` as a number; -1 when any is not a digit.
int digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return -1;
  auto value = parse_decimal<unsigned>(text.substr(pos, count), {.plus_sign = false});
  return value ? static_cast<int>(*value) : -1;
}

bool is_leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

struct BnDeleter {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn bn_from_decimal(const char* text) {
  BIGNUM* n = nullptr;
  if (BN_dec2bn(&n, text) == 0) return nullptr;
  return Bn(n);
}

}  // namespace

bool is_rfc3339_date_time(std::string_view text) {
  // full-date: YYYY-MM-DD
  const int year = digits_at(text, 0, 4);
  if (year < 0 || text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
  const int month = digits_at(text, 5, 2);
  const int day = digits_at(text, 8, 2);
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  // 'T' (or 't') then partial-time: hh:mm:ss[.frac]
  if (text.size() < 19 || (text[10] != 'T' && text[10] != 't')) return false;
  const int hour = digits_at(text, 11, 2);
  const int minute = digits_at(text, 14, 2);
  const int second = digits_at(text, 17, 2);
  if (text[13] != ':' || text[16] != ':') return false;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return false;
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  // time-offset: 'Z' (or 'z') or +hh:mm / -hh:mm, and nothing after it.
  if (pos >= text.size()) return false;
  if (text[pos] == 'Z' || text[pos] == 'z') return pos + 1 == text.size();
  if (text[pos] != '+' && text[pos] != '-') return false;
  if (text.size() != pos + 6 || text[pos + 3] != ':') return false;
  const int offset_hour = digits_at(text, pos + 1, 2);
  const int offset_minute = digits_at(text, pos + 4, 2);
  return offset_hour >= 0 && offset_hour <= 23 && offset_minute >= 0 && offset_minute <= 59;
}

bool is_ed25519_point_encoding(const std::array<unsigned char, 32>& encoded) {
  // The encoding is y in little-endian order with the sign of x in the top bit.
  const bool x_sign = (encoded[31] & 0x80) != 0;
  std::array<unsigned char, 32> y_bytes = encoded;
  y_bytes[31] &= 0x7F;
  std::reverse(y_bytes.begin(), y_bytes.end());

  std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
  Bn p(BN_new());
  Bn y(BN_bin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr));
  // d = -121665 / 121666 mod p
  Bn d = bn_from_decimal("37095705934669439343138083508754565189542113879843219016388785533085940283555");
  Bn one(BN_new());
  Bn y2(BN_new());
  Bn u(BN_new());
  Bn v(BN_new());
  Bn v_inv(BN_new());
  Bn x2(BN_new());
  Bn exponent(BN_new());
  Bn legendre(BN_new());
  if (!ctx || !p || !y || !d || !one || !y2 || !u || !v || !v_inv || !x2 || !exponent || !legendre) return false;

  // p = 2^255 - 19
  if (!BN_set_bit(p.get(), 255) || !BN_sub_word(p.get(), 19) || !BN_one(one.get())) return false;
  if (BN_cmp(y.get(), p.get()) >= 0) return false;  // non-canonical y

  if (!BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get())) return false;
  // d is not a square, so d y^2 + 1 never vanishes and the inverse exists.
  if (!BN_mod_inverse(v_inv.get(), v.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(x2.get(), u.get(), v_inv.get(), p.get(), ctx.get())) return false;

  if (BN_is_zero(x2.get())) return !x_sign;  // x = 0 has only the positive encoding

  // Euler's criterion: x^2 has a square root exactly when x2^((p-1)/2) = 1.
  if (!BN_sub(exponent.get(), p.get(), one.get()) || !BN_rshift1(exponent.get(), exponent.get())) return false;
  if (!BN_mod_exp(legendre.get(), x2.get(), exponent.get(), p.get(), ctx.get())) return false;
  return BN_is_one(legendre.get());
}

}  // namespace skiff::detail
