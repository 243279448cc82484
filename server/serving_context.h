#pragma once

#include <chrono>

#include "health.h"

// What every connection is served with: the parts of the daemon that all
// connections share, and the bounds on their writes.

class EndedClients;
class MemoryGiveBack;
class PeerWatches;
class WorkerPool;

// What makes the answer to /health: health() in the daemon.
using HealthProbe = void (*)(HealthResponse& response, const RequestHeader& request);

// A write whose client takes none of its bytes for this long is given up
// and its connection closed: long past the time a health checker waits for
// its answer (kEndedKeptFor), so no monitor that still reads loses an
// answer, while a client that has stopped reading holds its place no
// longer than a monitor's own wait.
inline constexpr std::chrono::steady_clock::duration kLimitSinceLastByteTaken =
    std::chrono::seconds(20);
// A write that has waited this long for its client to take what it writes
// makes its connection as closable for room as an idle one. The answer to
// a monitor leaves in one write, so only a client that has stopped reading
// waits here; the time leaves a client reading over a slow link room to
// take its answer.
inline constexpr std::chrono::steady_clock::duration kWriteStalledAfter = std::chrono::seconds(1);

// How long a write may wait on its client; tests make them short.
struct WriteBounds {
  std::chrono::steady_clock::duration stalled_after = kWriteStalledAfter;
  std::chrono::steady_clock::duration give_up_after_last_byte = kLimitSinceLastByteTaken;
};

// The shared serving state: the probe that makes the answer to /health (the
// daemon's is health()), the pool it runs on, the ended clients and the
// peer watches every connection shares, where work is told so that freed
// memory goes back once it stops (none in tests that do not look), and the
// bounds on writes.
struct ServingContext {
  WorkerPool& workers;
  EndedClients& ended;
  PeerWatches& watches;
  HealthProbe probe = health;
  MemoryGiveBack* give_back = nullptr;
  WriteBounds writes{};
};
