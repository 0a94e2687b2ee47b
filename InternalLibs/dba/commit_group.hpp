// A writer's changes taken together: one UNIQUE level holds the group, each change runs in a
// UNIQUE level of its own nested in it, and the group ends with one SQLite COMMIT instead of one
// per change (each COMMIT syncs the files several times).
//
// Readers and other writers wait for the group's level, so nobody sees a change of the group,
// and no commit listener or post-commit function of it runs, before that COMMIT has returned.
// The price is their wait, which the group keeps short: it is due for its commit once it holds
// `limits::changes` changes or has run for `limits::longest`, and as soon as another thread
// waits for the database once it has run for `limits::yield_after`; the next group then begins
// only once one of those threads had its turn (or a short while has passed: the lock is not
// fair by itself, and the group's thread would take it again at once).  The owner asks `due()`
// between changes; nothing of the group is in the file before `commit()`.
//
// A change that throws rolls back alone.  When SQLite rolled the whole transaction back with it
// (a full disk), the group goes too: `open()` is false afterwards, and the owner, who knows
// which changes the group held, takes them again.
//
// Thread-safety: the group belongs to the thread that made it, as its levels do.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "dba/db_sqlite.hpp"
#include "dba/transaction.hpp"

namespace dba {

// When a group is due for its commit (see above); `now` is the clock that times it.
struct commit_group_limits {
  std::size_t changes = 250;
  std::chrono::steady_clock::duration longest = std::chrono::milliseconds(500);
  std::chrono::steady_clock::duration yield_after = std::chrono::milliseconds(10);
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

class commit_group {
 public:
  using clock = std::chrono::steady_clock;
  using limits = commit_group_limits;

  explicit commit_group(db_sqlite db, limits l = {});
  // An open group is committed (what its changes wrote is kept); a failure is logged.
  ~commit_group();
  commit_group(const commit_group&) = delete;
  commit_group& operator=(const commit_group&) = delete;

  // Runs `change` in a UNIQUE level of its own inside the group, which is opened first when none
  // is.  A normal return commits that level into the group; an exception rolls it back and
  // passes on (and ends the group when SQLite rolled everything back).
  template <class Fn>
  void run(Fn&& change) {
    begin();
    try {
      unique_transaction level(db_);
      change();
      level.commit();
    } catch (...) {
      after_failure();
      throw;
    }
    ++size_;
  }

  bool open() const { return level_.has_value(); }
  // The changes the open group holds (those that returned normally).
  std::size_t size() const { return size_; }
  // Whether the open group should be committed now.
  bool due() const;
  // Commits the open group, if any.  A failed COMMIT is thrown; the group is then rolled back.
  void commit();
  // Rolls the open group back, if any.
  void rollback() noexcept;

 private:
  void begin();
  void after_failure() noexcept;

  db_sqlite db_;
  limits limits_;
  std::optional<unique_transaction> level_;
  std::size_t size_ = 0;
  clock::time_point began_;
  // Set when the last commit was for threads that waited: their count of ended waits then.
  std::optional<std::uint64_t> yielded_at_;
};

}  // namespace dba
