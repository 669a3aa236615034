// The program's hold on the data folder of its working folder.
//
// A program owns its data folder for its whole life (see
// vsm_data_folder_lock.h): before it reads a request or opens anything, it
// takes the data folder's lock. A client that restarts the program may
// start the new one while the old one is still ending, so a start waits a
// few seconds for the lock before it gives up.
#ifndef VSM_START_LOCK_H_
#define VSM_START_LOCK_H_

#include <chrono>
#include <string>

#include "vsm_data_folder_lock.h"

// How long a start waits for another holder of the lock to end.
inline constexpr std::chrono::seconds kVsmStartLockWait(5);

// Makes the data folder ".vessomar" of the working folder (0700) when it
// is missing, and takes its lock into `lock`, waiting kVsmStartLockWait
// while another program or a restore holds it. False when the other still
// holds it then: the program must end without touching the data folder;
// `data_folder` names the folder for the message. Where no lock can be had
// (a read-only file system), a severity-2 line is logged and the answer is
// true: the program runs as it would without the lock.
bool vsmTakeStartLock(VsmDataFolderLock& lock, std::string& data_folder);

#endif  // VSM_START_LOCK_H_
