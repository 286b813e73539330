// The instance lock that keeps a second copy of the daemon from running: a
// file holding the owner's process id, with an advisory lock (flock) held on
// it for the life of the owning process. A lock whose owner has died, however
// it died, is free again. The open lock lives inside this module.
#pragma once

constexpr const char* FORWARDER_LOCK_PATH = "/tmp/pellwick.lock";

// true when this process now owns the lock and the file holds its process id.
// Prints "脚本已经在运行中。" when a live process holds it, or the reason when
// the file cannot be created.
bool forwarder_lock_acquire(const char* path);

// Removes the file, then gives up the lock.
void forwarder_lock_release(const char* path);
