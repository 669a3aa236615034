/*
 * Computes the expiry for a granted access period, and binds a state update on either
 * received-points table to the statement the caller prepared for that state.
 */
#include "vsm_db_points.h"

#include "vsm.h"

int64_t expiryAfter(const SystemInstance& si, int32_t accessTime) {
  // A negative period grants nothing; read as unsigned it would grant
  // about 136 years.
  const uint32_t minutes = accessTime < 0 ? 0u : static_cast<uint32_t>(accessTime);
  return si.setExpiryTimer(VSM_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION, minutes);
}

void bindPointsStateUpdate(VsmStatement& st, const SystemInstance& si, int state, int peerId,
                           const std::string& fileHash) {
  st.bindInt(1, state);
  // The short statement keys on positions 2 and 3; a revocation's seven SET columns push its key
  // to 8 and 9.
  if (state != VSM_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED) {
    st.bindInt(2, peerId);
    st.bindText(3, fileHash);
    return;
  }
  st.bindInt(2, 0);
  st.bindText(3, "");
  st.bindInt64(4, expiryAfter(si, 0));
  st.bindInt(5, 0);
  st.bindInt(6, 0);
  st.bindInt(7, 0);
  st.bindInt(8, peerId);
  st.bindText(9, fileHash);
}
