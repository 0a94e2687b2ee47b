// Logic::photo_calls: the local UI's calls that decode or render a photo ("getPhotoThumbnail",
// "getPhoto", as RPC calls and as HTTP GETs) run on a pool of workers of their own and answer
// from there.
//
// A grid asks for a dozen thumbnails at once, each a decode of a large file that may take a
// second; run on the UI server's threads they would take every one of them, and every other call
// of every connection ("version", a caption edit) would wait behind them.  The pool's workers
// run below normal, as the library thread does: beside an import the library thread keeps its
// share of the processors against the grid's decodes (which the UI threads, at normal priority,
// took from it), while the grid, which a user watches, is not starved by background work at
// normal priority as the face detection workers, at the lowest, are.
//
// A client that queued many calls and went away would otherwise keep every worker decoding for
// nobody (and log each call) while the next client's grid waits: a worker that takes a call of a
// closed connection drops it unrun, with every other queued call of that conversation, and one
// INFO line "photo calls: dropped N calls of closed connections" tells of such a drop.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace Logic::photo_calls {

// One queued call.  Destroyed unrun, `run` must answer its call as interrupted (a call context
// does); `closed` tells whether the call's connection has closed for good, and `owner` (its
// conversation) names the calls that share that connection.
struct call {
  const void* owner = nullptr;
  std::function<bool()> closed;
  std::function<void()> run;
};

// Whether `method` is a call the pool runs.
bool is_photo_call(const std::string& method);

// The pool's workers: the usable processors, at least 2 and at most 4 (the UI server's own
// default), so that a grid decodes as many photos at once as it did on the UI server's threads.
std::size_t worker_count();

// Whether the calling thread is one of the pool's workers.
bool on_worker();

// Queues `c` for a worker (started on first use).  A call that throws is logged at ERROR
// ("photo call: " and the reason).  Between interrupt() and stop(), `c` is dropped at once.
void post(call c);

// Whether a call is queued or running: face detection takes no new photo meanwhile (for 10 s at
// most), so that a grid's decodes have the processors, as they had at normal priority on the UI
// server's threads.
bool busy();

// The UI server's stop, before the server itself: drops the calls still queued, and every call
// posted until stop(), so that each is answered as interrupted at once (logged at INFO "photo
// calls: N queued calls interrupted").  The running calls go on.
void interrupt();

// After the server's stop: drops what is still queued, waits for the running calls to end, and
// takes calls again.
void stop();

}  // namespace Logic::photo_calls
