// Making sure the process's standard input, output and error are open.
//
// A process may be started with any of descriptors 0, 1 and 2 closed.  The next file it opens
// then takes that number, and whatever the program writes to "standard output" (or reads from
// "standard input") lands in, or comes from, that file.  Calling this first thing in main
// closes that trap by putting /dev/null on every standard descriptor that is not open.
//
// Call on the main thread before any other thread or file exists.
#pragma once

namespace platform {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed; open ones are left alone.
// False when /dev/null could not be opened, which leaves a descriptor closed: the caller
// should then end without opening anything.
bool ensure_standard_descriptors();

}  // namespace platform
