// The cache of derived images: JPEG files in one folder, each named by the key of what
// determines it, made by the caller's producer when missing and served as they are after that.
//
// WHAT THIS OBJECT REPRESENTS
//   `icache::processing` is one cache folder and its per-key locks.  `icache::get` returns the
//   path of the finished file for a key, producing it first when it is missing (or always, with
//   refresh).  The producer writes "<key>_tmp.jpg"; the cache flushes it to storage and renames
//   it over "<key>.jpg" in one step, so a reader finds either the old whole file or the new
//   whole file under the final name, never a partial one and never no file during a refresh.
//   The cache never looks inside the files, and does not create its folder.
//
// THREADS
//   get() may be called from any thread.  Calls for one key run one after the other (a caller
//   that finds the key busy waits, then serves what the first one made); calls for different
//   keys never wait for each other.  A producer may call get() for other keys of the same cache;
//   asking for its own key raises std::logic_error.
#pragma once

#include <functional>
#include <string>

#include "stdext/mutex_set.hpp"

namespace icache {

class processing {
 public:
  // `dir`: the cache folder (UTF-8), which must exist before the first get().
  explicit processing(std::string dir);
  ~processing();
  processing(const processing&) = delete;
  processing& operator=(const processing&) = delete;

  const std::string& dir() const { return dir_; }
  boostx::mutex_set<std::string>& locks() { return locks_; }
  // The path of the folder's entry `name`, joined as std::filesystem::path would join it.
  std::string file(const std::string& name) const { return prefix_ + name; }

 private:
  const std::string dir_;
  const std::string prefix_;  // dir_ and a separator, when it needs one
  boostx::mutex_set<std::string> locks_;
};

// Writes the derived image as a JPEG file at the path it is given.
using producer = std::function<void(const std::string& path)>;

// The path of "<key>.jpg" in the cache folder, after running `make` when that file is missing
// or `refresh` is set.
//
// Requires: `key` is 1 to 64 characters of [0-9a-z]; anything else raises std::invalid_argument
// "icache: invalid key" before any lock or file is touched.
// Errors: an empty `make` raises std::bad_function_call when a file must be made, before any
// file is touched.  When `make` raises, or leaves no file, or the file cannot be synced or
// renamed, the temporary file is removed, the final file stays as it was and the error (the
// producer's own, or std::filesystem::filesystem_error) reaches the caller.
std::string get(processing& cache, const std::string& key, bool refresh, const producer& make);

}  // namespace icache
