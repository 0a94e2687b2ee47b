// Array_Hash<T>: values in insertion order under unique int keys, with a hashed key index.
//
// Keys and values sit in two parallel sequences (position order = insertion order, kept when
// an entry is removed); the index maps a key to its position. Removing an entry shifts the
// later ones down and renumbers their index entries, so it is linear in the size. The hash
// frees nothing: plain pointer values stay owned by the caller.
#pragma once

#include <boost/unordered_map.hpp>
#include <string>
#include <utility>
#include <vector>

#include "production/core/general/array.hpp"
#include "production/core/general/exception.hpp"

template <typename T>
class Array_Hash {
 public:
  // name is the instance's name in error texts, e.g. "Array_Hash<Object *>".
  explicit Array_Hash(std::string name = "Array_Hash") : index_(11), name_(std::move(name)) {
    index_.max_load_factor(1.0f);
  }

  int size() const { return static_cast<int>(values_.size()); }
  const T& value(int position) const { return values_[position]; }
  int key(int position) const { return keys_[position]; }
  bool contains(int key) const { return index_.find(key) != index_.end(); }
  // A new array of the keys in order.
  Array<int> keys() const {
    Array<int> out(size());
    for (int i = 0; i < size(); ++i) out[i] = keys_[i];
    return out;
  }

  // Raises ERR_REQUIRES_UNIQ_KEY, before any change, when the key is present. Nothing changes
  // when growing fails either.
  void append(int key, T value) {
    if (contains(key)) {
      ZVR_RAISE(ERR_REQUIRES_UNIQ_KEY, (name_ + "::append").c_str(), 139);
    }
    keys_.reserve(keys_.size() + 1);
    values_.reserve(values_.size() + 1);
    index_.emplace(key, size());
    keys_.push_back(key);
    values_.push_back(std::move(value));
  }

  // The key's position; ERR_KEY_NOT_FOUND when absent.
  int get_index(int key) const {
    const auto found = index_.find(key);
    if (found == index_.end()) {
      ZVR_RAISE_MSG(ERR_KEY_NOT_FOUND, (name_ + "::get_index").c_str(), 105,
                    "Unable to find key in unordered_map.");
    }
    return found->second;
  }

  // Removes the key's entry keeping the order of the others and returns its value; raises as
  // get_index (nothing changed).
  T remove(int key) {
    const int position = get_index(key);
    for (int i = position + 1; i < size(); ++i) --index_[keys_[i]];
    index_.erase(key);
    T removed = std::move(values_[position]);
    keys_.erase(keys_.begin() + position);
    values_.erase(values_.begin() + position);
    return removed;
  }

 private:
  std::vector<int> keys_;
  std::vector<T> values_;
  boost::unordered_map<int, int> index_;
  std::string name_;
};
