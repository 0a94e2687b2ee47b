// Tests only: a decoder of the "DATA" binary form written from its format description, apart
// from Data_Dictionary, so stored files are checked by a second reading; and golden files.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "production/core/general/io/data_dictionary.hpp"

namespace data_form_testing {

// One decoded value: tag tells which member holds it, and the others keep their defaults. Tag 6
// fills ints, 7 floats and 9 dicts.
struct value_t {
  int tag = 0;
  std::int32_t i = 0;  // tags 1, 2
  float f = 0.0f;      // tag 3
  std::string text;    // tags 4, 5
  std::vector<std::int32_t> ints;
  std::vector<float> floats;
  std::map<std::string, value_t> dict;  // tag 8
  std::vector<std::map<std::string, value_t>> dicts;
  // Throws on an absent key, where std::map would insert an empty value, so a test cannot pass on
  // a default by accident.
  const value_t& operator[](const std::string& key) const {
    const auto found = dict.find(key);
    if (found == dict.end()) throw std::runtime_error("no key " + key);
    return found->second;
  }
  bool has(const std::string& key) const { return dict.count(key) != 0; }
};

// Reads the bytes front to back through the cursor at_. Reads of numbers and text pass through
// need first, so one that would run past the end throws.
class Decoder {
 public:
  explicit Decoder(std::string bytes) : bytes_(std::move(bytes)) {}
  value_t decode() {
    value_t top;
    top.tag = 8;
    if (bytes_.compare(0, 4, "DATA") != 0) throw std::runtime_error("no DATA");
    at_ = 4;
    top.dict = dictionary();
    if (at_ != bytes_.size()) throw std::runtime_error("trailing bytes");
    return top;
  }

 private:
  std::int32_t i32() {
    need(4);
    std::int32_t v;
    // memcpy because at_ follows keys and strings of any length and need not be aligned for an
    // int32; the bytes are taken in the machine's own order.
    std::memcpy(&v, bytes_.data() + at_, 4);
    at_ += 4;
    return v;
  }
  float f32() {
    need(4);
    float v;
    std::memcpy(&v, bytes_.data() + at_, 4);
    at_ += 4;
    return v;
  }
  std::string raw(std::int32_t n) {
    need(n);
    std::string s = bytes_.substr(at_, n);
    at_ += n;
    return s;
  }
  void need(std::int64_t n) {
    // The sign is tested first: added to the unsigned at_, a negative n would wrap around.
    if (n < 0 || at_ + n > bytes_.size()) throw std::runtime_error("short data");
  }
  // Starts after the DATA marker, which the caller has consumed: an entry count, then per entry
  // the key length, key, tag and value. Nested dictionaries recurse on the same cursor.
  std::map<std::string, value_t> dictionary() {
    std::map<std::string, value_t> out;
    const std::int32_t n = i32();
    for (std::int32_t e = 0; e < n; ++e) {
      const std::string key = raw(i32());
      value_t v;
      v.tag = i32();
      switch (v.tag) {
        case 1:
          // Through unsigned char, so a stored byte 0xFF reads as 255 and not as -1 where char is
          // signed.
          v.i = static_cast<unsigned char>(raw(1)[0]);
          break;
        case 2:
          v.i = i32();
          break;
        case 3:
          v.f = f32();
          break;
        case 4:
        case 5:
          v.text = raw(i32());
          break;
        case 6:
          for (std::int32_t c = i32(); c > 0; --c) v.ints.push_back(i32());
          break;
        case 7:
          for (std::int32_t c = i32(); c > 0; --c) v.floats.push_back(f32());
          break;
        case 8:
          need(4);
          if (raw(4) != "DATA") throw std::runtime_error("nested without DATA");
          v.dict = dictionary();
          break;
        case 9:
          for (std::int32_t c = i32(); c > 0; --c) {
            if (raw(4) != "DATA") throw std::runtime_error("nested without DATA");
            v.dicts.push_back(dictionary());
          }
          break;
        default:
          throw std::runtime_error("bad tag");
      }
      if (!out.emplace(key, std::move(v)).second) throw std::runtime_error("repeated key");
    }
    return out;
  }

  std::string bytes_;
  size_t at_ = 0;
};

// The bytes write_file produces, by way of a temporary file; the process id in its name keeps test
// processes that run side by side apart.
inline std::string encode(const Data_Dictionary& d) {
  const std::string path = testing::TempDir() + "data_form_" + std::to_string(::getpid());
  d.write_file(path.c_str());
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  return bytes;
}

// The stored golden bytes; with TD_WRITE_GOLDEN set, bytes are stored first (to regenerate).
inline std::string golden(const std::string& path, const std::string& bytes) {
  if (std::getenv("TD_WRITE_GOLDEN") != nullptr) {
    // The unnamed stream closes at the end of this statement, so the read below sees the whole
    // file.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace data_form_testing
