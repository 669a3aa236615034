// What the tables that hold received points share: ReceivedSplitKeys on a
// peer and ForwardRecipientSplitKeys on a forward recipient.
#ifndef VSM_DB_POINTS_H_
#define VSM_DB_POINTS_H_

#include <cstdint>
#include <string>

#include "vsm_db.h"
#include "vsm_si.h"

// The instant at which access granted now for accessTime minutes runs out:
// never earlier than asked (every 32-bit period fits the 64-bit instant);
// now for a period below 0, which grants no access. Every table that stores
// an expiry for an access time (the owner's, the peer's, a relay's and a
// forward recipient's) computes it here.
int64_t expiryAfter(const SystemInstance& si, int32_t accessTime);

// Binds a state update keyed by (peer chat, digest). A revocation keeps
// nothing that could open the file again: its statement sets
//   state, min_share, points, expiry_time, can_download, can_forward,
//   access_time  WHERE <peer> = ? AND file_hash = ?
// (points empty, expiry now, the rest 0); any other state sets
//   state WHERE <peer> = ? AND file_hash = ?
void bindPointsStateUpdate(VsmStatement& st, const SystemInstance& si, int state, int peerId,
                           const std::string& fileHash);

#endif  // VSM_DB_POINTS_H_
