/*
 * Runs the engine's event loop on the process-wide event pool, forwarding each call to it.
 */
#include "TDEngine/services/event_loop.hpp"

#include "TDEngine/data/libdb/library_db.hpp"
#include "comm/event_pool.hpp"

namespace Logic {

void EngineEventLoop::start(unsigned threads) {
  const comm::service_pool& pool = comm::global_event_pool().pool();
  pool.start(threads);
  // Starting from the current settings keeps their other fields unchanged.
  Data::LibDB::idle_analysis_settings analysis = Data::LibDB::idle_analysis();
  analysis.pool = pool;
  Data::LibDB::set_idle_analysis(std::move(analysis));
}

void EngineEventLoop::release_work() { comm::global_event_pool().pool().release_work(); }

void EngineEventLoop::join() { comm::global_event_pool().pool().join(); }

}  // namespace Logic
