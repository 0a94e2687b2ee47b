// Hash_Table: the open-addressing table (double hashing, one bucket array) that holds the
// entries of a Data_Dictionary.
//
// WHAT THIS REPRESENTS
//   A map from string keys to values kept in buckets that are empty, deleted or occupied.
//   Iteration visits the occupied buckets in increasing index, and that order is the order in
//   which a dictionary writes its binary form; so the probe sequence, the growth rule and the
//   handling of deleted buckets below are part of the file format and must not change:
//     - a key's probe starts at h1 mod n and steps by a mix of h2 (probe()),
//     - before each insertion the table grows to (int)(n * 1.75 + 1) buckets (at least 5) when
//       count >= 0.8 n, both in single precision; it also grows when a probe finds no room,
//     - growth re-inserts the occupied entries in increasing bucket index.
//   Values are moved, never freed, by the table: the owner frees a value before replacing or
//   removing it.
//
// THREADS
//   None inside; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "production/core/general/array.hpp"
#include "production/core/general/exception.hpp"

template <typename Value>
struct Dict_Bucket {
  enum State { kEmpty = 0, kDeleted = 1, kOccupied = 2 };

  int state = kEmpty;
  std::string key;
  Value value{};
};

// The probe sequence of a key over n > 0 buckets.
class Hash_Probe {
 public:
  Hash_Probe(const std::string& key, std::uint32_t n) : n_(n) {
    std::uint32_t h1 = 0;
    std::uint32_t h2 = 5381;
    for (char c : key) {
      // Bytes count as signed 8-bit values; the arithmetic wraps at 32 bits.
      const std::uint32_t b =
          static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
      h1 = h1 * 65599u + b;
      h2 = h2 * 31u + b;
    }
    start_ = h1 % n;
    step_ = step_of(h2);
  }

  // The step of a second hash h2: its mix read as the magnitude of a signed 32-bit number.
  static std::uint32_t step_of(std::uint32_t h2) {
    std::uint32_t x = h2 + ~(h2 << 9);
    x ^= rotl(x, 18);
    x += x << 4;
    x ^= rotl(x, 22);
    if (x == 0) return 1;
    const std::int32_t s = static_cast<std::int32_t>(x);
    // -2^31 has no positive twin: its magnitude is 2^31.
    return s < 0 ? 0u - x : x;
  }

  std::uint32_t start() const { return start_; }
  std::uint32_t step() const { return step_; }
  std::uint32_t next(std::uint32_t index) const {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(index) + step_) % n_);
  }

 private:
  static std::uint32_t rotl(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

  std::uint32_t n_;
  std::uint32_t start_;
  std::uint32_t step_;
};

template <typename Key, typename Value, typename Bucket>
class Hash_Table {
 public:
  Hash_Table() = default;
  Hash_Table(const Hash_Table&) = delete;
  Hash_Table& operator=(const Hash_Table&) = delete;

  int count() const { return count_; }
  int bucket_count() const { return buckets_.size(); }
  const Bucket& bucket(int i) const { return buckets_[i]; }

  // Whether key is present; its value is copied to *value when value is not null.
  bool find(const Key& key, Value* value) const {
    const int i = index_of(key);
    if (i < 0) return false;
    if (value != nullptr) *value = buckets_[i].value;
    return true;
  }

  // The value of a key known to be present; an absent key is an internal inconsistency.
  Value get(const Key& key) const {
    Value value{};
    if (!find(key, &value)) {
      // The dictionary's table is the only instantiation; the text names it as the compiler
      // spells it.
      Exception(ERR_FATAL, "ERR_FATAL",
                "Hash_Table<std::basic_string<char, std::char_traits<char>, "
                "std::allocator<char>>, Data_Dictionary::data_tuple_t, "
                "Dict_Bucket<Data_Dictionary::data_tuple_t>>::get",
                __FILE__, 115, "request for invalid key in hash table.");
    }
    return value;
  }

  // Stores value under key in the first free or matching bucket of its probe.
  void insert(const Key& key, Value value) {
    for (;;) {
      if (static_cast<float>(count_) >= 0.8f * static_cast<float>(buckets_.size())) {
        grow(grown_size());
      }
      const Hash_Probe probe(key, static_cast<std::uint32_t>(buckets_.size()));
      std::uint32_t i = probe.start();
      do {
        Bucket& b = buckets_[static_cast<int>(i)];
        if (b.state == Bucket::kEmpty) {
          ++count_;
          place(b, key, std::move(value));
          return;
        }
        if (b.state == Bucket::kOccupied) {
          if (b.key == key) {
            place(b, key, std::move(value));
            return;
          }
        } else {
          // A deleted bucket takes the entry; a later copy of the key on the probe goes.
          delete_along(probe, i, key);
          ++count_;
          place(b, key, std::move(value));
          return;
        }
        i = probe.next(i);
      } while (i != probe.start());
      grow(grown_size());  // the probe holds no room: grow and start again
    }
  }

  // Marks every bucket holding key deleted; the caller has freed the value first.
  void remove(const Key& key) {
    if (buckets_.size() == 0) return;
    const Hash_Probe probe(key, static_cast<std::uint32_t>(buckets_.size()));
    delete_along(probe, probe.start(), key);
  }

  // Grows to max(m, 5) buckets unless there are already m or more.
  void grow(int m) {
    if (buckets_.size() >= m) return;
    Hash_Table fresh;
    fresh.buckets_ = Array<Bucket>(m > 5 ? m : 5);
    for (Bucket& b : buckets_) {
      if (b.state == Bucket::kOccupied) fresh.insert(b.key, std::move(b.value));
    }
    std::swap(buckets_, fresh.buckets_);
    std::swap(count_, fresh.count_);
  }

  // Drops every bucket; the caller has freed the values first.
  void release() {
    buckets_ = Array<Bucket>();
    count_ = 0;
  }

 private:
  int grown_size() const {
    return static_cast<int>(static_cast<float>(buckets_.size()) * 1.75f + 1.0f);
  }

  static void place(Bucket& b, const Key& key, Value&& value) {
    b.key = key;
    b.state = Bucket::kOccupied;
    b.value = std::move(value);
  }

  int index_of(const Key& key) const {
    if (buckets_.size() == 0) return -1;
    const Hash_Probe probe(key, static_cast<std::uint32_t>(buckets_.size()));
    std::uint32_t i = probe.start();
    do {
      const Bucket& b = buckets_[static_cast<int>(i)];
      if (b.state == Bucket::kEmpty) return -1;
      if (b.state == Bucket::kOccupied && b.key == key) return static_cast<int>(i);
      i = probe.next(i);
    } while (i != probe.start());
    return -1;
  }

  // Marks deleted every bucket holding key from bucket i on, up to the first empty bucket or
  // the end of the probe.
  void delete_along(const Hash_Probe& probe, std::uint32_t i, const Key& key) {
    do {
      Bucket& b = buckets_[static_cast<int>(i)];
      if (b.state == Bucket::kEmpty) return;
      if (b.state == Bucket::kOccupied && b.key == key) {
        b.state = Bucket::kDeleted;
        b.key.clear();
        --count_;
      }
      i = probe.next(i);
    } while (i != probe.start());
  }

  int count_ = 0;
  Array<Bucket> buckets_;
};
