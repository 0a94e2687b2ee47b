// Logic::BackgroundCall: the UI methods that run another method of the same conversation on a
// thread of its own.
//
// An async call ("bgAsync") belongs to its conversation: its progress and its outcome go to that
// conversation as "CallUpdate" notifications, and the conversation's end interrupts (and at
// shutdown joins) it.  A stored call ("bgCall") is a row of the process-wide in-memory table
// background_calls: progress and outcome are written into the row, "bgGet" lists rows and
// "bgEnd" ends a call and removes its row.  A stored call's thread outlives its conversation and
// runs until its method ends, "bgEnd" names it or stop_all() runs when the UI server stops.
// A remote conversation sees (and ends) only the rows that remote conversations made.
//
// Both kinds run the method through the conversation's own dispatch, so they reach exactly the
// methods the conversation could call directly.
//
// Thread-safety: every operation may run on any thread.  The async calls of a conversation are
// guarded by their own mutex, the registry of stored-call threads by a process-wide one; joins
// happen outside both, so a method that never ends blocks no other start or end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "json/value.hpp"

namespace Logic {

class UI;

class BackgroundCall {
 public:
  // Background threads running at once, over all conversations; a start beyond it fails.
  static constexpr std::size_t max_running = 256;

  explicit BackgroundCall(UI& ui);
  // Interrupts and joins the async calls still running.
  ~BackgroundCall();
  BackgroundCall(const BackgroundCall&) = delete;
  BackgroundCall& operator=(const BackgroundCall&) = delete;

  json::value bgAsync(const json::value& args);
  json::value bgCall(const json::value& args);
  json::value bgEnd(const json::value& args);
  json::value bgGet(const json::value& args) const;

  // Interrupts this conversation's async calls without waiting.
  void interrupt_local();
  // Interrupts this conversation's async calls and waits for their threads.
  void join_local();
  // Interrupts and joins every stored-call thread, in ascending id order, until none is left.
  static void stop_all();

  // Background threads running now, and a wait (bounded by `guard`) until at most `n` run.
  static std::size_t running();
  static bool wait_running_at_most(std::size_t n, std::chrono::milliseconds guard);

  struct internal;

 private:
  UI& ui_;
  std::shared_ptr<internal> m_internal;
};

}  // namespace Logic
