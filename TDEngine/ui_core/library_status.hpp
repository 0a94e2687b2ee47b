// Who hears that the UI opened, created or selected a library, or changed its sharing flag: the
// registration manager installs a hook while it runs (it tells the peers), nobody otherwise.
// The UI methods raise it; the slot lives here, below both.
//
// Thread-safety: any thread; the hook runs outside the slot's lock.
#pragma once

#include <functional>

namespace Logic {

// An empty function removes the hook.
void set_library_status_hook(std::function<void()> hook);
// Calls the installed hook, if any.
void library_status_changed();

}  // namespace Logic
