// SQL texts put together at compile time. A statement can then name a value
// by its C++ name (a row state, say) and share a fragment with other
// statements, and still be one constant text that the library prepares as
// it stands:
//
//   constexpr auto kRevoked = vsmSqlNumber<VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED>();
//   constexpr auto kSql = "UPDATE T SET state = " + kRevoked + ";";
//   VsmStatement st(db, kSql.c_str(), __func__);
#ifndef VSM_SQL_TEXT_H_
#define VSM_SQL_TEXT_H_

#include <algorithm>
#include <cstddef>

// A text of N - 1 characters and its terminating zero.
template <std::size_t N>
struct VsmSqlText {
  char text[N] = {};

  constexpr VsmSqlText() = default;
  constexpr VsmSqlText(const char (&literal)[N]) { std::copy_n(literal, N, text); }

  constexpr const char* c_str() const { return text; }
};

template <std::size_t N, std::size_t M>
constexpr VsmSqlText<N + M - 1> operator+(const VsmSqlText<N>& a, const VsmSqlText<M>& b) {
  VsmSqlText<N + M - 1> joined;
  std::copy_n(a.text, N - 1, joined.text);
  std::copy_n(b.text, M, joined.text + N - 1);
  return joined;
}

template <std::size_t N, std::size_t M>
constexpr auto operator+(const VsmSqlText<N>& a, const char (&b)[M]) {
  return a + VsmSqlText<M>(b);
}

template <std::size_t N, std::size_t M>
constexpr auto operator+(const char (&a)[N], const VsmSqlText<M>& b) {
  return VsmSqlText<N>(a) + b;
}

// The decimal text of a value known at compile time (an enumerator, say);
// it must not be negative.
template <auto Value>
constexpr auto vsmSqlNumber() {
  constexpr long long kValue = static_cast<long long>(Value);
  static_assert(kValue >= 0, "a negative value has no text here");
  constexpr std::size_t kDigits = [] {
    std::size_t digits = 1;
    for (long long rest = kValue; rest >= 10; rest /= 10) ++digits;
    return digits;
  }();
  VsmSqlText<kDigits + 1> number;
  long long rest = kValue;
  for (std::size_t i = kDigits; i-- > 0; rest /= 10) {
    number.text[i] = static_cast<char>('0' + rest % 10);
  }
  return number;
}

#endif  // VSM_SQL_TEXT_H_
