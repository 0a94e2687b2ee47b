// Data_Dictionary: the typed map from string keys to values that the face library saves,
// loads, copies and hands across its exported interface, and its binary form.
//
// WHAT THIS REPRESENTS
//   Each entry holds one of nine value types, identified by a tag:
//     1 bool, 2 int, 3 float, 4 std::string, 5 Array<unsigned char>, 6 Array<int>,
//     7 Array<float>, 8 Data_Dictionary, 9 Array<Data_Dictionary>.
//   Scalars and strings are copies. Arrays (tags 5, 6, 7, 9) share their element buffer with
//   the Array they were set from or are read into: a later change to an element is seen by
//   both. A nested dictionary (tag 8) is a deep copy.
//   Copying and assigning MERGE: entries of the source replace those with equal keys and the
//   target's other entries remain (get() of a nested dictionary merges the same way).
//
//   The binary form ("DATA", entry count, entries in bucket order; data_dictionary_format.md)
//   is the format of gallery, matrix and classifier files and of the flat data buffers. Its
//   entry order follows from the hash table's rules (production/core/types/hash_table.hpp).
//
// ERRORS
//   get() of a missing key raises ERR_KEY_NOT_FOUND, of another type ERR_INVALID_VALUE_TYPE;
//   reading a form that does not begin with "DATA" raises ERR_IO_ERROR. Reading outside bytes
//   never reads or allocates past the data: negative or too large lengths and counts raise
//   ERR_READ_ERROR before anything is allocated, and so does nesting deeper than
//   kMaxNestingDepth. Entries stored before a failure remain.
//
// THREADS
//   None inside: one thread at a time per dictionary. Share counts of shared array buffers are
//   atomic.
#pragma once

#include <string>
#include <vector>

#include "production/core/general/array.hpp"
#include "production/core/general/io/io.hpp"
#include "production/core/types/hash_table.hpp"

class Data_Dictionary {
 public:
  enum Type {
    kNone = 0,
    kBool = 1,
    kInt = 2,
    kFloat = 3,
    kString = 4,
    kByteArray = 5,
    kIntArray = 6,
    kFloatArray = 7,
    kDictionary = 8,
    kDictionaryArray = 9,
  };

  // A value cell: the value itself for tags 1 to 3, else a heap object owned by the entry.
  struct data_tuple_t {
    int type = kNone;
    union {
      bool b;
      int i;
      float f;
      void* p;
    } value{};
  };

  // Deepest nesting of dictionaries accepted from outside data.
  static constexpr int kMaxNestingDepth = 64;

  Data_Dictionary() = default;
  // A deep copy of other (arrays share their buffers).
  Data_Dictionary(const Data_Dictionary& other);
  // Merges source into this dictionary (deep_copy_from) unless it is this dictionary.
  Data_Dictionary& operator=(const Data_Dictionary& source);
  ~Data_Dictionary();

  bool has_key(const std::string& key) const;
  // The tag of key's entry, or kNone when absent.
  int type_of(const std::string& key) const;
  int num_entries() const { return table_.count(); }
  int bucket_count() const { return table_.bucket_count(); }
  // The keys in bucket order, the order in which the binary form lists them.
  std::vector<std::string> keys() const;

  // Typed getters: out receives the value (arrays share their buffer; a nested dictionary is
  // merged into out). No getter exists for bool.
  void get(const std::string& key, int& out) const;
  void get(const std::string& key, float& out) const;
  void get(const std::string& key, std::string& out) const;
  void get(const std::string& key, Array<unsigned char>& out) const;
  void get(const std::string& key, Array<int>& out) const;
  void get(const std::string& key, Array<float>& out) const;
  void get(const std::string& key, Data_Dictionary& out) const;
  void get(const std::string& key, Array<Data_Dictionary>& out) const;

  // Stores value under key, replacing any entry of that key whatever its type.
  void set(const std::string& key, bool value);
  void set(const std::string& key, int value);
  void set(const std::string& key, float value);
  void set(const std::string& key, const std::string& value);
  void set(const std::string& key, const char* value) { set(key, std::string(value)); }
  void set(const std::string& key, const Array<unsigned char>& value);
  void set(const std::string& key, const Array<int>& value);
  void set(const std::string& key, const Array<float>& value);
  void set(const std::string& key, const Data_Dictionary& value);
  void set(const std::string& key, const Array<Data_Dictionary>& value);

  // Copies every entry of source into this dictionary, in source's bucket order. Keys that
  // source lacks remain. A tag 0 entry raises ERR_UNIMPLEMENTED.
  void deep_copy_from(const Data_Dictionary& source);
  // Removes every entry and releases the buckets.
  void clear();

  // The binary form through a writer's or reader's raw operations. read_dictionary adds to
  // what the dictionary holds.
  void write_dictionary(IO::Writer& writer) const;
  void read_dictionary(IO::Reader& reader);
  // Writes the binary form to a file (created or truncated).
  void write_file(const char* file_name) const;
  // Clears this dictionary, then reads a file's binary form into it.
  void read_file(const char* file_name);

 private:
  using Table = Hash_Table<std::string, data_tuple_t, Dict_Bucket<data_tuple_t>>;

  void replace(std::string key, const data_tuple_t& cell);
  static void free_value(data_tuple_t& cell);
  data_tuple_t find_typed(const std::string& key, int type, int absent_line,
                          int wrong_type_line) const;
  void read_dictionary(IO::Reader& reader, int depth);

  Table table_;
};
