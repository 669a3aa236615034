// Optional outputs of the table getters.
//
// A getter that serves callers wanting different parts of a row takes each
// such value as a VsmOptOut<T>. The caller passes a variable of exactly that
// type to have it assigned from its column when a row is found, or
// std::nullopt to leave that column unread:
//
//   int state = 0;
//   si.getReceivedSplitKeysTB(chatId, "", digest, std::nullopt, state);
//
// Nothing is assigned when no row is found or the statement fails, so a
// preset value survives every failure.
#ifndef VSM_DB_OUTPUTS_H_
#define VSM_DB_OUTPUTS_H_

#include <functional>
#include <optional>

template <typename T>
using VsmOptOut = std::optional<std::reference_wrapper<T>>;

// Assigns value to out when the caller asked for it.
template <typename T, typename V>
inline void vsmAssignOut(VsmOptOut<T> out, const V& value) {
  if (out) out->get() = static_cast<T>(value);
}

#endif  // VSM_DB_OUTPUTS_H_
