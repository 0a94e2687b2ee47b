// Modules: named scopes a thread enters so that its log lines carry a label.
//
// The engine enters thread modules only ("MAIN", "LIBRARY", numbered "FACEDET0", "FACEDET1" …):
// the module's name becomes the calling thread's label in every line it writes.  A module lives
// as long as some handle to it exists; threads refer to the modules they entered weakly, so a
// module that nobody holds any more has been left.
//
//     applog::scoped_module scope(applog::module("LIBRARY", applog::module::thread_module),
//                                 applog::INFO);   // logs "thread enter", later "thread leave"
//
// module is a cheap shared handle, safe to copy between threads.  A scoped_module must be
// destroyed on the thread that made it.
#pragma once

#include <memory>
#include <string>

#include "applog/logger.hpp"

namespace applog {

class module {
 public:
  // Bits of flags().
  static constexpr unsigned numbered = 1;       // a decimal serial number follows the name
  static constexpr unsigned thread_module = 2;  // the module names a thread

  struct detail {
    std::string name;
    unsigned flags = 0;
  };

  // The unnamed module without flags (the root module every thread starts in).
  module();
  // With `numbered` set, appends the next serial number of `name` (process-wide, from 0):
  // the first "FACEDET" becomes "FACEDET0", the next "FACEDET1".
  module(std::string name, unsigned flags);
  explicit module(std::shared_ptr<const detail> d) : detail_(std::move(d)) {}

  const std::string& name() const { return detail_->name; }
  unsigned flags() const { return detail_->flags; }
  const std::shared_ptr<const detail>& handle() const { return detail_; }

 private:
  std::shared_ptr<const detail> detail_;
};

// Enters a module on the calling thread for the object's lifetime.
class scoped_module {
 public:
  // Entering a thread module logs "thread enter" (or "thread enter (rename from OLDLABEL)") at
  // `level` under the new label.  Throws std::logic_error "cannot enter two thread modules in
  // single thread" (after logging "additional thread module entered" at ERROR) while another
  // thread module entered on this thread still exists; the thread's state is then unchanged.
  scoped_module(module m, log_level level);
  // Logs "thread leave" at the entry level, then releases the module.
  ~scoped_module();
  scoped_module(const scoped_module&) = delete;
  scoped_module& operator=(const scoped_module&) = delete;

  const module& entered() const { return module_; }

 private:
  std::shared_ptr<applog::detail> core_;
  module module_;
  std::string kind_;
  log_level level_;
};

}  // namespace applog
