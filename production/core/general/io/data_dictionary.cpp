/*
 * Keeps typed values in a hash table whose cells hold scalars directly and point to heap objects
 * for everything else, and turns that table into bytes and back. Each set() builds a finished cell
 * and hands it to replace(), the one place that inserts entries, while each get() goes through
 * find_typed(), which checks the tag before a pointer is cast. The tag decides how a cell is
 * copied, freed, written and read, so a new heap type needs a case in each of those four switches.
 * Copying and reading store through set() and so follow its ownership rules.
 */
#include "production/core/general/io/data_dictionary.hpp"

#include <cstdint>
#include <cstring>

#include "production/core/general/exception.hpp"
#include "production/core/general/io/io.hpp"

namespace {

// Four characters without a terminating zero, so it is written and compared with an explicit
// length of 4 and must not be used as a C string.
constexpr char kMagic[4] = {'D', 'A', 'T', 'A'};
constexpr const char kBadLength[] = "length beyond the end of the data";
constexpr const char kTooDeep[] = "dictionaries nested too deeply";

// Raw helpers: fixed-width values travel as their in-memory (little-endian) bytes.
void write_i32(IO::Writer& w, std::int32_t v) { w.raw_write(&v, 4); }

std::int32_t read_i32(IO::Reader& r) {
  std::int32_t v;
  r.raw_read(&v, 4);
  return v;
}

// A length or count read from outside data: never negative, and its bytes (count × unit, the
// least each element can take) must still be there before anything is allocated for them.
std::uint32_t checked_length(IO::Reader& reader, std::int32_t count, std::int64_t unit) {
  // A negative answer means that the reader cannot tell what is left, and then only the sign of
  // count is checked. The product is formed in 64 bits because count × unit can exceed 32. Three
  // floats need 12 bytes, so with 8 left the count is refused.
  const std::int64_t left = reader.remaining();
  if (count < 0 || (left >= 0 && static_cast<std::int64_t>(count) * unit > left)) {
    ZVR_RAISE_MSG(ERR_READ_ERROR, "Data_Dictionary::read_dictionary", 440, kBadLength);
  }
  return static_cast<std::uint32_t>(count);
}

// Copying an Array shares its elements, so this allocates a new handle and not new elements. The
// cell that receives the pointer owns it, and free_value() deletes it.
template <typename T>
Array<T>* heap_array(const Array<T>& value) {
  return new Array<T>(value);
}

template <typename T>
void read_array(IO::Reader& reader, Data_Dictionary& dict, const std::string& key) {
  // The count is consumed before checked_length() asks what is left, so its own four bytes are not
  // mistaken for element data.
  const std::uint32_t count = checked_length(reader, read_i32(reader), sizeof(T));
  // A reader that cannot tell what is left checks nothing above, and the byte count handed to
  // raw_read is 32-bit: a count whose bytes overflow it would fill only part of the array.
  if (static_cast<std::uint64_t>(count) * sizeof(T) > UINT32_MAX) {
    ZVR_RAISE_MSG(ERR_READ_ERROR, "Data_Dictionary::read_dictionary", 440, kBadLength);
  }
  // The cast keeps the value, since checked_length() lets no count above INT32_MAX through. A
  // count of 0 still stores an empty array, so the key exists after reading.
  Array<T> values(static_cast<int>(count));
  if (count > 0) reader.raw_read(values.data(), count * static_cast<std::uint32_t>(sizeof(T)));
  dict.set(key, values);
}

template <typename T>
void write_array(IO::Writer& writer, const Array<T>& values) {
  const std::int32_t count = values.size() > 0 ? values.size() : 0;
  write_i32(writer, count);
  if (count > 0) {
    writer.raw_write(values.data(), static_cast<std::uint32_t>(count) * sizeof(T));
  }
}

}  // namespace

// table_ starts empty, so the merge amounts to a plain copy here.
Data_Dictionary::Data_Dictionary(const Data_Dictionary& other) { deep_copy_from(other); }

Data_Dictionary& Data_Dictionary::operator=(const Data_Dictionary& source) {
  // Merging a dictionary into itself would only free and re-create its entries, so self-assignment
  // skips it.
  if (&source != this) deep_copy_from(source);
  return *this;
}

// data_tuple_t has no destructor of its own, so dropping the table without clear() would leak the
// objects behind its pointers.
Data_Dictionary::~Data_Dictionary() { clear(); }

bool Data_Dictionary::has_key(const std::string& key) const { return table_.find(key, nullptr); }

// No set() overload stores tag 0, so kNone means that the key is absent.
int Data_Dictionary::type_of(const std::string& key) const {
  data_tuple_t cell;
  return table_.find(key, &cell) ? cell.type : kNone;
}

std::vector<std::string> Data_Dictionary::keys() const {
  std::vector<std::string> out;
  for (int i = 0; i < table_.bucket_count(); ++i) {
    const auto& b = table_.bucket(i);
    if (b.state == Dict_Bucket<data_tuple_t>::kOccupied) out.push_back(b.key);
  }
  return out;
}

// Returns a copy of the cell whose pointer still belongs to the table, so callers use it at once
// and do not delete it. The line numbers are parameters because the getters share these raise
// sites: the int getter passes 264 for a missing key and 267 for a wrong tag. Types are not
// converted, so an int entry read as a float raises.
Data_Dictionary::data_tuple_t Data_Dictionary::find_typed(const std::string& key, int type,
                                                          int absent_line,
                                                          int wrong_type_line) const {
  data_tuple_t found;
  if (!table_.find(key, &found)) ZVR_RAISE(ERR_KEY_NOT_FOUND, "Data_Dictionary::get", absent_line);
  if (found.type != type) {
    ZVR_RAISE(ERR_INVALID_VALUE_TYPE, "Data_Dictionary::get", wrong_type_line);
  }
  return found;
}

void Data_Dictionary::get(const std::string& key, int& out) const {
  // out is assigned after both checks, so a getter that raises leaves it unchanged.
  out = find_typed(key, kInt, 264, 267).value.i;
}

void Data_Dictionary::get(const std::string& key, float& out) const {
  out = find_typed(key, kFloat, 278, 281).value.f;
}

void Data_Dictionary::get(const std::string& key, std::string& out) const {
  out = *static_cast<std::string*>(find_typed(key, kString, 292, 295).value.p);
}

void Data_Dictionary::get(const std::string& key, Array<unsigned char>& out) const {
  out = *static_cast<Array<unsigned char>*>(find_typed(key, kByteArray, 306, 309).value.p);
}

void Data_Dictionary::get(const std::string& key, Array<int>& out) const {
  out = *static_cast<Array<int>*>(find_typed(key, kIntArray, 320, 323).value.p);
}

void Data_Dictionary::get(const std::string& key, Array<float>& out) const {
  out = *static_cast<Array<float>*>(find_typed(key, kFloatArray, 334, 337).value.p);
}

void Data_Dictionary::get(const std::string& key, Data_Dictionary& out) const {
  const auto* nested =
      static_cast<Data_Dictionary*>(find_typed(key, kDictionary, 348, 351).value.p);
  if (nested != &out) out.deep_copy_from(*nested);
}

void Data_Dictionary::get(const std::string& key, Array<Data_Dictionary>& out) const {
  // Assigning the array shares its elements, so changing a dictionary in out also changes the
  // stored one, unlike the single nested dictionary above.
  out = *static_cast<Array<Data_Dictionary>*>(find_typed(key, kDictionaryArray, 362, 365).value.p);
}

// The tag picks the class to delete, because a void pointer carries no type and the right
// destructor could not run without the cast. Scalars fall to default and own nothing.
void Data_Dictionary::free_value(data_tuple_t& cell) {
  switch (cell.type) {
    case kString:
      delete static_cast<std::string*>(cell.value.p);
      break;
    case kByteArray:
      delete static_cast<Array<unsigned char>*>(cell.value.p);
      break;
    case kIntArray:
      delete static_cast<Array<int>*>(cell.value.p);
      break;
    case kFloatArray:
      delete static_cast<Array<float>*>(cell.value.p);
      break;
    case kDictionary:
      delete static_cast<Data_Dictionary*>(cell.value.p);  // clears and releases its buckets
      break;
    case kDictionaryArray:
      delete static_cast<Array<Data_Dictionary>*>(cell.value.p);
      break;
    default:
      break;
  }
  // This resets the cell passed in, which in both callers is a local copy. The bucket keeps the
  // stale pointer, so remove() has to follow.
  cell.value.p = nullptr;
}

// Takes over the object that cell points to. The old object is freed, its bucket is removed and
// then the new cell goes in, so a key has one entry whatever the two types are. The object in cell
// must not be the one already stored, or it would be freed before it is inserted.
void Data_Dictionary::replace(std::string key, const data_tuple_t& cell) {
  // key is a copy: it may be the key of a bucket that remove() empties.
  data_tuple_t old;
  if (table_.find(key, &old)) {
    free_value(old);
    table_.remove(key);
  }
  table_.insert(key, cell);
}

namespace {

// Nothing checks that type matches T, so each caller has to pair them correctly: later casts rely
// on the tag alone.
template <typename T>
Data_Dictionary::data_tuple_t heap_cell(int type, T* object) {
  Data_Dictionary::data_tuple_t cell;
  cell.type = type;
  cell.value.p = object;
  return cell;
}

}  // namespace

// A string literal takes the const char* overload in the header; without it, the literal would
// convert to bool and be stored here as true.
void Data_Dictionary::set(const std::string& key, bool value) {
  data_tuple_t cell;
  cell.type = kBool;
  cell.value.b = value;
  replace(key, cell);
}

void Data_Dictionary::set(const std::string& key, int value) {
  data_tuple_t cell;
  cell.type = kInt;
  cell.value.i = value;
  replace(key, cell);
}

void Data_Dictionary::set(const std::string& key, float value) {
  data_tuple_t cell;
  cell.type = kFloat;
  cell.value.f = value;
  replace(key, cell);
}

// Heap values are made before the old entry is freed: a value may be (part of) the entry it
// replaces, and if allocating it fails the old entry stays.
void Data_Dictionary::set(const std::string& key, const std::string& value) {
  auto* copy = new std::string(value);
  replace(key, heap_cell(kString, copy));
}

void Data_Dictionary::set(const std::string& key, const Array<unsigned char>& value) {
  replace(key, heap_cell(kByteArray, heap_array(value)));
}

void Data_Dictionary::set(const std::string& key, const Array<int>& value) {
  replace(key, heap_cell(kIntArray, heap_array(value)));
}

void Data_Dictionary::set(const std::string& key, const Array<float>& value) {
  replace(key, heap_cell(kFloatArray, heap_array(value)));
}

void Data_Dictionary::set(const std::string& key, const Data_Dictionary& value) {
  // The copy is complete before this table changes, so a dictionary may be stored in itself: the
  // entry then holds the state from before the call.
  auto* copy = new Data_Dictionary(value);
  replace(key, heap_cell(kDictionary, copy));
}

void Data_Dictionary::set(const std::string& key, const Array<Data_Dictionary>& value) {
  replace(key, heap_cell(kDictionaryArray, heap_array(value)));
}

// Each value goes through the matching set() overload, which makes the new heap object. A nested
// dictionary leads back here through the copy constructor, so the recursion is as deep as the
// nesting.
void Data_Dictionary::deep_copy_from(const Data_Dictionary& source) {
  for (int i = 0; i < source.table_.bucket_count(); ++i) {
    const auto& b = source.table_.bucket(i);
    if (b.state != Dict_Bucket<data_tuple_t>::kOccupied) continue;
    const data_tuple_t& cell = b.value;
    switch (cell.type) {
      case kNone:
        // The raise leaves the function, so no break is needed and entries copied from earlier
        // buckets stay.
        ZVR_RAISE(ERR_UNIMPLEMENTED, "Data_Dictionary::deep_copy_from", 38);
      case kBool:
        set(b.key, cell.value.b);
        break;
      case kInt:
        set(b.key, cell.value.i);
        break;
      case kFloat:
        set(b.key, cell.value.f);
        break;
      case kString:
        set(b.key, *static_cast<const std::string*>(cell.value.p));
        break;
      case kByteArray:
        set(b.key, *static_cast<const Array<unsigned char>*>(cell.value.p));
        break;
      case kIntArray:
        set(b.key, *static_cast<const Array<int>*>(cell.value.p));
        break;
      case kFloatArray:
        set(b.key, *static_cast<const Array<float>*>(cell.value.p));
        break;
      case kDictionary:
        set(b.key, *static_cast<const Data_Dictionary*>(cell.value.p));
        break;
      case kDictionaryArray:
        set(b.key, *static_cast<const Array<Data_Dictionary>*>(cell.value.p));
        break;
      default:
        break;  // unknown tags are passed over
    }
  }
}

void Data_Dictionary::clear() {
  for (int i = 0; i < table_.bucket_count(); ++i) {
    const auto& b = table_.bucket(i);
    if (b.state != Dict_Bucket<data_tuple_t>::kOccupied) continue;
    // Cell and key are copied because b refers to the bucket that remove() empties, and
    // free_value() needs a cell it can change.
    data_tuple_t cell = b.value;
    const std::string key = b.key;
    free_value(cell);
    table_.remove(key);
  }
  // Releasing comes last, since the walk above needs the buckets to reach the heap values.
  table_.release();
}

// The form is the magic, the entry count, then for each entry the key length, key, tag and value.
// Storing "hi" under "s" takes 4 + 4 bytes for the head, 4 + 1 + 4 for key and tag and 4 + 2 for
// the text, 23 in all.
void Data_Dictionary::write_dictionary(IO::Writer& writer) const {
  writer.raw_write(kMagic, 4);
  write_i32(writer, table_.count());
  for (int i = 0; i < table_.bucket_count(); ++i) {
    const auto& b = table_.bucket(i);
    if (b.state != Dict_Bucket<data_tuple_t>::kOccupied) continue;
    const data_tuple_t& cell = b.value;
    write_i32(writer, static_cast<std::int32_t>(b.key.size()));
    writer.raw_write(b.key.data(), static_cast<std::uint32_t>(b.key.size()));
    write_i32(writer, cell.type);
    switch (cell.type) {
      case kNone:
        ZVR_RAISE(ERR_UNIMPLEMENTED, "Data_Dictionary::write_dictionary", 403);
      case kBool: {
        // Written as one byte of 0 or 1, so the form does not depend on how a bool is stored in
        // memory.
        const unsigned char flag = cell.value.b ? 1 : 0;
        writer.raw_write(&flag, 1);
        break;
      }
      case kInt:
        writer.raw_write(&cell.value.i, 4);
        break;
      case kFloat:
        writer.raw_write(&cell.value.f, 4);
        break;
      case kString: {
        const auto& text = *static_cast<const std::string*>(cell.value.p);
        write_i32(writer, static_cast<std::int32_t>(text.size()));
        writer.raw_write(text.data(), static_cast<std::uint32_t>(text.size()));
        break;
      }
      case kByteArray:
        write_array(writer, *static_cast<const Array<unsigned char>*>(cell.value.p));
        break;
      case kIntArray:
        write_array(writer, *static_cast<const Array<int>*>(cell.value.p));
        break;
      case kFloatArray:
        write_array(writer, *static_cast<const Array<float>*>(cell.value.p));
        break;
      case kDictionary:
        // No byte length precedes the nested form, so a reader finds its end only by parsing it.
        static_cast<const Data_Dictionary*>(cell.value.p)->write_dictionary(writer);
        break;
      case kDictionaryArray: {
        const auto& list = *static_cast<const Array<Data_Dictionary>*>(cell.value.p);
        write_i32(writer, list.size() > 0 ? list.size() : 0);
        for (const Data_Dictionary& element : list) element.write_dictionary(writer);
        break;
      }
      default:
        break;  // nothing follows an unknown tag
    }
  }
}

void Data_Dictionary::read_dictionary(IO::Reader& reader) { read_dictionary(reader, 0); }

// The outermost form has depth 0, so depths 0 to 63 are read and a 65th level raises. The magic is
// checked first, so a form that is both too deep and badly marked reports the bad magic.
void Data_Dictionary::read_dictionary(IO::Reader& reader, int depth) {
  char magic[4];
  reader.raw_read(magic, 4);
  if (std::memcmp(magic, kMagic, 4) != 0) {
    ZVR_RAISE(ERR_IO_ERROR, "Data_Dictionary::read_dictionary", 450);
  }
  // Nested forms come from outside data: without a bound a crafted file could exhaust the
  // stack.
  if (depth >= kMaxNestingDepth) {
    ZVR_RAISE_MSG(ERR_READ_ERROR, "Data_Dictionary::read_dictionary", 455, kTooDeep);
  }
  // Nothing is allocated from this count, so a value that is too large is noticed only when the
  // entries run out.
  const std::int32_t entries = read_i32(reader);
  for (std::int32_t n = 0; n < entries; ++n) {
    // Each entry takes at least its key length and its tag.
    const std::uint32_t key_length = checked_length(reader, read_i32(reader), 1);
    // All key_length bytes are consumed even if the key is cut at a zero byte; otherwise the tag
    // would be read from inside the key. Keys that differ only after that byte end up as one entry
    // with the later value.
    std::string raw(key_length, '\0');
    if (key_length > 0) reader.raw_read(raw.data(), key_length);
    const std::string key(raw.c_str());  // up to the first zero byte
    const std::int32_t tag = read_i32(reader);
    // A negative tag becomes a large unsigned number, 4294967295 for -1, and ends in default.
    switch (static_cast<std::uint32_t>(tag)) {
      case kNone:
        ZVR_RAISE(ERR_UNIMPLEMENTED, "Data_Dictionary::read_dictionary", 466);
      case kBool: {
        unsigned char flag;
        reader.raw_read(&flag, 1);
        set(key, flag != 0);
        break;
      }
      case kInt:
        set(key, static_cast<int>(read_i32(reader)));
        break;
      case kFloat: {
        float value;
        reader.raw_read(&value, 4);
        set(key, value);
        break;
      }
      case kString: {
        const std::uint32_t length = checked_length(reader, read_i32(reader), 1);
        std::string text(length, '\0');
        if (length > 0) reader.raw_read(text.data(), length);
        set(key, text);
        break;
      }
      case kByteArray:
        read_array<unsigned char>(reader, *this, key);
        break;
      case kIntArray:
        read_array<int>(reader, *this, key);
        break;
      case kFloatArray:
        read_array<float>(reader, *this, key);
        break;
      case kDictionary: {
        // Filled apart from this dictionary and stored when complete, so a nested form that fails
        // leaves no new entry under key.
        Data_Dictionary nested;
        nested.read_dictionary(reader, depth + 1);
        set(key, nested);
        break;
      }
      case kDictionaryArray: {
        // Every nested form takes at least its magic and its count.
        const std::uint32_t count = checked_length(reader, read_i32(reader), 8);
        // When the reader knows its length, the check above bounds this allocation by the data: a
        // million elements need at least 8,000,000 bytes.
        Array<Data_Dictionary> list(static_cast<int>(count));
        // The elements are read in place, and set() then shares their buffer with the entry
        // instead of copying each dictionary.
        for (Data_Dictionary& element : list) element.read_dictionary(reader, depth + 1);
        set(key, list);
        break;
      }
      default:
        break;  // an unknown tag: the entry is dropped and the next one follows the tag
    }
  }
}

void Data_Dictionary::write_file(const char* file_name) const {
  IO::File_Writer writer(file_name);
  write_dictionary(writer);
}

void Data_Dictionary::read_file(const char* file_name) {
  // Clearing comes before opening, so a file that cannot be opened leaves the dictionary empty.
  clear();
  IO::File_Reader reader(file_name);
  read_dictionary(reader);
}
