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
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace Logic::photo_calls {

// Whether `method` is a call the pool runs.
bool is_photo_call(const std::string& method);

// The pool's workers: the usable processors, at least 2 and at most 4 (the UI server's own
// default), so that a grid decodes as many photos at once as it did on the UI server's threads.
std::size_t worker_count();

// Queues `call` for a worker (started on first use).  A call that throws is logged at ERROR
// ("photo call: " and the reason).
void post(std::function<void()> call);

// Whether a call is queued or running: face detection takes no new photo meanwhile (for 10 s at
// most), so that a grid's decodes have the processors, as they had at normal priority on the UI
// server's threads.
bool busy();

// Drops the calls still queued (their conversations answer them as interrupted) and waits for
// the running ones to end: the UI server's stop.
void stop();

}  // namespace Logic::photo_calls
