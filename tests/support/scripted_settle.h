#pragma once

#include <chrono>
#include <thread>

#include "support/scripted_http_server.h"
#include "support/transfer_fixture.h"

namespace skiff::test {

// Background jobs end with a status push and a little bookkeeping after the state a test waits
// for; a test lets them end before the runtime stops, so that none is cut off mid-way.
inline void let_jobs_end(TransferFixture& fixture, const ScriptedHttpServer& peer) {
  std::size_t seen = peer.request_count();
  for (int quiet = 0, round = 0; quiet < 4 && round < 400; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t now = peer.request_count();
    const bool slots_free = fixture.manager()->job_slots->available() == kJobSlots;
    quiet = (now == seen && slots_free) ? quiet + 1 : 0;
    seen = now;
  }
}

}  // namespace skiff::test
