// Tests only: code run where file modes bind, also when the tests run as root.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>

namespace platform::testing {

// Runs `f` on a thread of its own whose effective capabilities lack the two that pass over file
// modes (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH): there a folder of mode 0644 cannot be entered
// and a file of mode 000 cannot be opened, as for any other user, so that a test of such files
// runs (and fails when it should) as root too.  Linux keeps capabilities per thread: the
// process's other threads keep theirs, and the thread's end gives nothing back to undo.  What
// `f` throws is thrown here.
inline void where_file_modes_bind(const std::function<void()>& f) {
  std::exception_ptr error;
  std::thread bound([&] {
    try {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
      if (::syscall(SYS_capget, &header, sets) != 0)
        throw std::system_error(errno, std::generic_category(), "capget");
      for (const unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        sets[cap / 32].effective &= ~(1u << (cap % 32));
      if (::syscall(SYS_capset, &header, sets) != 0)
        throw std::system_error(errno, std::generic_category(), "capset");
      f();
    } catch (...) {
      error = std::current_exception();
    }
  });
  bound.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace platform::testing
