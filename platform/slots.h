// Instance slots: which of the nine stations this process is.
//
// Each slot is a lock file "<prefix><n>" in a private folder; a process holds
// its slot by keeping an flock on that file open for its whole life. The
// claim is atomic, takes the lowest free slot, and the slot is free again the
// moment its process ends, however it ends: the system drops the lock.
#pragma once

#include <string>
#include <vector>

#include "platform/failure.h"

namespace tallyport::platform {

struct SlotClaim {
    int slot = -1;      // -1: none free, or the folder or a marker could not be used
    int fd = -1;        // the held lock; stays open until the process ends
    Failure failure;    // why the folder or a marker could not be used, when so
};

// Creates `dir` and its missing parents with mode 0700. A folder that is a
// link, not a folder, or owned by another user is refused: `failure` says why.
// So is a marker that cannot be opened or locked for another reason than
// its being held (too many open files, say): all slots taken would mislead.
SlotClaim ClaimLowestSlot(const std::string& dir, const std::string& prefix, int count);

// Claims exactly `slot`, in the same folder; `slot` stays -1 in the result
// when another process holds it.
SlotClaim ClaimSlot(const std::string& dir, const std::string& prefix, int slot);

// What a held slot is used for, written into its marker for anyone who
// wants to know which station holds which device: this process, port n and
// the device it opened (empty while it has none).
void NoteSlotUse(int fd, int port, const std::string& device);

// Forgets the note, as the station lets its slot go.
void ClearSlotUse(int fd);

struct SlotUse {
    int slot = 0;  // 0 to count-1
    int pid = 0;
    int port = 0;
    std::string device;
};
// The uses noted in the markers of `dir` whose process still runs, slot by
// slot. Markers are only read, never locked: a reader must not take a slot
// from a station starting at that moment.
std::vector<SlotUse> ReadSlotUses(const std::string& dir, const std::string& prefix, int count);

}  // namespace tallyport::platform
