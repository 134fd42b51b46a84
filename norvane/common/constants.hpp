#pragma once
// Toolkit-wide durations of the locks, in seconds: the lock that guards the deep-dive data file,
// and the waits of state reads and writes for another process's lock.

namespace norvane::common {

// How long a scan waits for the lock, a state read for a writer's, and a state write for all the
// locks it takes, before it gives up.
inline constexpr double LOCK_TIMEOUT_SECONDS = 30;
// Age above which an existing lock file counts as left behind by a dead process.
inline constexpr double STALE_LOCK_THRESHOLD_SECONDS = 300;
// Pause between two attempts to take the lock.
inline constexpr double LOCK_RETRY_INTERVAL_SECONDS = 0.1;

}  // namespace norvane::common
