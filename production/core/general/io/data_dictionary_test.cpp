/*
 * Checks the dictionary at three levels: the hash table's probing and growth, the exact bytes of
 * the binary form, and the sharing, merging and error rules of the store in memory. The small byte
 * builders assemble forms by hand, so reader and writer are held to fixed bytes and not merely to
 * each other, and broken forms can be built that the writer would not produce. to_bytes() and
 * from_bytes() run the real code over memory, and raised() hands back the exception of a call for
 * inspection.
 */
#include "production/core/general/io/data_dictionary.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "production/core/general/exception.hpp"
#include "production/core/general/io/io_test_support.hpp"
#include "production/core/general/io/memory_io.hpp"

namespace {

using io_testing::raised;

using Bytes = std::string;

// The size is passed along with the pointer because the form is full of zero bytes, at which a C
// string would end.
Bytes to_bytes(const Data_Dictionary& d) {
  Memory_Writer writer(true);
  d.write_dictionary(writer);
  return Bytes(reinterpret_cast<const char*>(writer.data()), writer.size());
}

// Adds to what d already holds, and when reading raises, d keeps the entries stored so far. The
// malformed cases below count them.
void from_bytes(Data_Dictionary& d, const Bytes& bytes) {
  Memory_Reader reader(reinterpret_cast<const unsigned char*>(bytes.data()),
                       static_cast<std::uint32_t>(bytes.size()));
  d.read_dictionary(reader);
}

// Copies the value's bytes as they lie in memory, the same way the code under test writes them, so
// both agree on byte order.
Bytes i32(std::int32_t v) { return Bytes(reinterpret_cast<const char*>(&v), 4); }
Bytes f32(float v) { return Bytes(reinterpret_cast<const char*>(&v), 4); }
// value has to be encoded already, including any length of its own. entry("x", 2, i32(1)) gives 4
// + 1 + 4 + 4 = 13 bytes.
Bytes entry(const Bytes& key, std::int32_t tag, const Bytes& value) {
  return i32(static_cast<std::int32_t>(key.size())) + key + i32(tag) + value;
}
// n is not checked against entries, which lets a test claim more or fewer entries than follow.
Bytes form(int n, const Bytes& entries) { return "DATA" + i32(n) + entries; }

// ---------------------------------------------------------------------------------------------
// The hash table's probe and growth: they fix the entry order of every file.

TEST(Hash_Table, ProbeOfXAndOfTheEmptyKey) {
  // The expected visits follow from these steps: 698791951 leaves 1 when divided by 5 and also by
  // 9, so "x" moves on one bucket at a time in both tables.
  EXPECT_EQ(Hash_Probe::step_of(166931), 698791951u);  // h2 of "x"
  EXPECT_EQ(Hash_Probe::step_of(5381), 1759431854u);   // h2 of ""
  const struct {
    std::string key;
    std::uint32_t n;
    std::vector<std::uint32_t> visits;
  } cases[] = {
      {"x", 5, {0, 1, 2, 3, 4}},
      {"x", 9, {3, 4, 5, 6, 7, 8, 0, 1, 2}},
      {"", 5, {0, 4, 3, 2, 1}},  // 1759431854 mod 5 = 4
  };
  for (const auto& c : cases) {
    Hash_Probe probe(c.key, c.n);
    std::vector<std::uint32_t> visits;
    std::uint32_t i = probe.start();
    // The start is itself the first visit, so the test for being back there comes after the step.
    // Comparing the whole list shows that each bucket is reached once before the probe returns.
    do {
      visits.push_back(i);
      i = probe.next(i);
    } while (i != probe.start());
    EXPECT_EQ(visits, c.visits) << "key '" << c.key << "' n " << c.n;
  }
}

// Neighbouring pairs pin the moment of growth: four entries still fit in 5 buckets and the fifth
// makes 9, eight fit in 9 and the ninth makes 16. A change to these numbers would change the entry
// order of written files.
TEST(Hash_Table, GrowthOfDistinctKeys) {
  Data_Dictionary d;
  EXPECT_EQ(d.bucket_count(), 0);
  // Entry number → bucket count right after it was set.
  const std::vector<std::pair<int, int>> expected = {
      {1, 5}, {4, 5}, {5, 9}, {8, 9}, {9, 16}, {14, 29}, {25, 51}, {42, 90}, {73, 158}, {128, 277}};
  // A single cursor moves through expected, so the pairs must be in ascending order of entry
  // number. The check after the loop catches a pair that was passed over.
  size_t next = 0;
  for (int i = 1; i <= 128; ++i) {
    d.set("key" + std::to_string(i), i);
    if (next < expected.size() && expected[next].first == i) {
      EXPECT_EQ(d.bucket_count(), expected[next].second) << "after entry " << i;
      ++next;
    }
  }
  EXPECT_EQ(next, expected.size());
  EXPECT_EQ(d.num_entries(), 128);
  // Clearing gives the buckets back, so the next entry starts again at 5 and not at the 277
  // reached before.
  d.clear();
  EXPECT_EQ(d.bucket_count(), 0);
  d.set("again", 1);
  EXPECT_EQ(d.bucket_count(), 5);
}

TEST(Hash_Table, DeletedBucketTakesTheReplacementAndNeverMatchesEmptyKey) {
  using Table = Hash_Table<std::string, int, Dict_Bucket<int>>;
  Table t;
  t.insert("x", 1);  // 5 buckets; "x" probes 0, 1, 2, 3, 4
  // Fixes where "x" lies, so that the later checks of bucket 0 are about the same bucket.
  EXPECT_EQ(t.bucket(0).key, "x");
  t.remove("x");
  EXPECT_EQ(t.bucket(0).state, Dict_Bucket<int>::kDeleted);
  EXPECT_FALSE(t.find("", nullptr));  // a deleted bucket's emptied key is not the empty key
  t.insert("", 7);                    // "" also starts at bucket 0: takes the deleted bucket
  EXPECT_EQ(t.bucket(0).state, Dict_Bucket<int>::kOccupied);
  int v = 0;
  EXPECT_TRUE(t.find("", &v));
  EXPECT_EQ(v, 7);
  // The removed "x" is no longer counted, although its bucket was reused and not given back.
  EXPECT_EQ(t.count(), 1);
}

// ---------------------------------------------------------------------------------------------
// The binary form.

TEST(Data_Dictionary, GoldenForms) {
  Data_Dictionary empty;
  // The explicit length 8 keeps the four zero bytes of the count; without it the string would end
  // after "DATA".
  EXPECT_EQ(to_bytes(empty), Bytes("DATA\0\0\0\0", 8));

  Data_Dictionary x;
  x.set("x", 5);
  // Read in order: magic, one entry, key length 1, the key x, tag 2 for int and the value 5.
  // Checking writer and reader against this literal catches a change of format that a round trip
  // would miss.
  const Bytes golden("DATA\x01\0\0\0\x01\0\0\0x\x02\0\0\0\x05\0\0\0", 21);
  EXPECT_EQ(to_bytes(x), golden);

  Data_Dictionary back;
  from_bytes(back, golden);
  int v = 0;
  back.get("x", v);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(back.num_entries(), 1);
}

TEST(Data_Dictionary, EntriesAreWrittenInBucketOrder) {
  // In 5 buckets "b" (h1 = 98) starts at bucket 3 and "x" at bucket 0: the form lists "x"
  // first although it was set second.
  Data_Dictionary d;
  d.set("b", 2);
  d.set("x", 1);
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"x", "b"}));
  EXPECT_EQ(to_bytes(d), form(2, entry("x", 2, i32(1)) + entry("b", 2, i32(2))));
}

// Uses each of the nine value types once at the top level and adds two empty arrays, since a count
// of 0 takes its own path in writing and reading. The dictionary inside a list element covers
// recursion through both nested types.
TEST(Data_Dictionary, RoundTripOfEveryTypeAndNesting) {
  Array<unsigned char> bytes(3);
  bytes[0] = 0;
  bytes[1] = 200;
  bytes[2] = 7;
  Array<int> ints(2);
  ints[0] = -1;
  ints[1] = 1 << 30;
  Array<float> floats(2);
  floats[0] = 0.5f;
  floats[1] = -3.25f;
  Data_Dictionary inner;
  inner.set("depth", 2);
  inner.set("flag", false);
  Array<Data_Dictionary> list(2);
  list[0].set("i", 0);
  list[1].set("i", 1);
  list[1].set("nested", inner);

  Data_Dictionary d;
  d.set("b", true);
  d.set("i", -42);
  d.set("f", 1.5f);
  // Nine characters including the zero byte in the middle; the length is given so that the literal
  // is not cut there.
  d.set("s", Bytes("with\0zero", 9));
  d.set("u8", bytes);
  d.set("i32", ints);
  d.set("f32", floats);
  d.set("dict", inner);
  d.set("list", list);
  d.set("empty_list", Array<Data_Dictionary>(0));
  d.set("empty_ints", Array<int>(0));

  Data_Dictionary r;
  from_bytes(r, to_bytes(d));
  // Nine types and two empty arrays make 11, so entries with nothing in them are kept as well.
  EXPECT_EQ(r.num_entries(), 11);
  // Only the tag is compared, because bool has no getter.
  EXPECT_EQ(r.type_of("b"), Data_Dictionary::kBool);
  int i = 0;
  r.get("i", i);
  EXPECT_EQ(i, -42);
  float f = 0;
  r.get("f", f);
  EXPECT_EQ(f, 1.5f);
  std::string s;
  r.get("s", s);
  EXPECT_EQ(s, Bytes("with\0zero", 9));  // zero bytes inside a string survive
  Array<unsigned char> rb;
  r.get("u8", rb);
  ASSERT_EQ(rb.size(), 3);
  EXPECT_EQ(rb[1], 200);
  Array<int> ri;
  r.get("i32", ri);
  ASSERT_EQ(ri.size(), 2);
  EXPECT_EQ(ri[1], 1 << 30);
  Array<float> rf;
  r.get("f32", rf);
  ASSERT_EQ(rf.size(), 2);
  EXPECT_EQ(rf[1], -3.25f);
  Data_Dictionary rd;
  r.get("dict", rd);
  rd.get("depth", i);
  EXPECT_EQ(i, 2);
  EXPECT_EQ(rd.type_of("flag"), Data_Dictionary::kBool);
  Array<Data_Dictionary> rl;
  r.get("list", rl);
  ASSERT_EQ(rl.size(), 2);
  // i holds 2 from the check before and must become 1 here and 2 again below, so a getter that
  // left it alone would be noticed.
  rl[1].get("i", i);
  EXPECT_EQ(i, 1);
  Data_Dictionary deep;
  rl[1].get("nested", deep);
  deep.get("depth", i);
  EXPECT_EQ(i, 2);
  Array<Data_Dictionary> el;
  r.get("empty_list", el);
  EXPECT_EQ(el.size(), 0);
  // Reading and writing again gives the same form: the same keys were inserted in the same
  // bucket order.
  EXPECT_EQ(to_bytes(r), to_bytes(d));
}

TEST(Data_Dictionary, FileRoundTripAndReadFileClears) {
  const std::string file = io_testing::temp_path("dict") + ".bin";
  Data_Dictionary d;
  d.set("name", std::string("gallery"));
  d.write_file(file.c_str());
  Data_Dictionary r;
  // An entry that is not in the file, to show that read_file() replaces the contents while
  // read_dictionary() merges.
  r.set("old", 1);
  r.read_file(file.c_str());
  EXPECT_FALSE(r.has_key("old"));
  EXPECT_TRUE(r.has_key("name"));
  // With the file gone, the next read fails on opening. r still holds "name" at that point, so a
  // count of 0 can only come from clearing first.
  std::remove(file.c_str());
  EXPECT_EQ(raised([&] { r.read_file(file.c_str()); }).code(), ERR_READ_ERROR);
  EXPECT_EQ(r.num_entries(), 0);  // cleared before the open failed
}

TEST(Data_Dictionary, ReaderOddities) {
  // A key with a zero byte is cut there; the later of two equal keys wins; tag 10 is dropped
  // and the next entry begins right after it.
  const Bytes bytes =
      form(4, entry(Bytes("ab\0c", 4), 2, i32(1)) + entry("k", 2, i32(1)) +
                  entry("k", 3, f32(2.5f)) + entry("t", 10, "") + entry("after", 2, i32(9)));
  // N says 4 but there are 5 entries: the fifth is not read.
  Data_Dictionary d;
  // The bytes of the fifth entry are left over, and that is no error: reading stops after the
  // stated count.
  from_bytes(d, bytes);
  EXPECT_TRUE(d.has_key("ab"));
  EXPECT_EQ(d.type_of("k"), Data_Dictionary::kFloat);
  EXPECT_FALSE(d.has_key("t"));
  EXPECT_FALSE(d.has_key("after"));

  Data_Dictionary e;
  // A negative tag is treated like tag 10: its entry is dropped and no value bytes are skipped, so
  // "after" is still found.
  from_bytes(e, form(2, entry("t", -1, "") + entry("after", 2, i32(9))));
  int v = 0;
  e.get("after", v);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(e.num_entries(), 1);
}

TEST(Data_Dictionary, MalformedFormsFailWithoutReadingPastTheData) {
  // Each row damages one part of a form. In "array beyond data" three floats claim 12 bytes where
  // 8 follow, and "dict array beyond data" would need 8,000,000 bytes and has none.
  const struct {
    const char* what;
    Bytes bytes;
    int code;
    // Tells the two kinds of ERR_READ_ERROR apart: a refused count mentions the length, while a
    // plain read that runs out mentions the buffer.
    const char* where;  // the raise site's line, or a text of the message
    int stored;         // entries stored before the failure
  } cases[] = {
      {"bad magic", "DATB" + i32(0), ERR_IO_ERROR, "data_dictionary.cpp:450", 0},
      {"short magic", "DA", ERR_READ_ERROR, "buffer", 0},
      {"tag 0", form(2, entry("a", 2, i32(1)) + entry("z", 0, "")), ERR_UNIMPLEMENTED,
       "data_dictionary.cpp:466", 1},
      {"N beyond entries", form(3, entry("a", 2, i32(1)) + entry("b", 2, i32(2))), ERR_READ_ERROR,
       "end of the buffer", 2},
      {"negative key length", "DATA" + i32(1) + i32(-5), ERR_READ_ERROR, "length", 0},
      {"huge key length", "DATA" + i32(1) + i32(0x7fffffff), ERR_READ_ERROR, "length", 0},
      {"huge string", form(1, entry("s", 4, i32(1 << 30))), ERR_READ_ERROR, "length", 0},
      {"negative array", form(1, entry("a", 6, i32(-1))), ERR_READ_ERROR, "length", 0},
      {"array beyond data", form(1, entry("a", 7, i32(3) + f32(1) + f32(2))), ERR_READ_ERROR,
       "length", 0},
      {"dict array beyond data", form(1, entry("l", 9, i32(1000000))), ERR_READ_ERROR, "length", 0},
      {"truncated nested", form(1, entry("n", 8, "DATA" + i32(1))), ERR_READ_ERROR, "buffer", 0},
  };
  for (const auto& c : cases) {
    // A fresh dictionary for each row, so the count at the end shows just what this form stored
    // before it failed.
    Data_Dictionary d;
    const Exception e = raised([&] { from_bytes(d, c.bytes); });
    EXPECT_EQ(e.code(), c.code) << c.what << ": " << e.what();
    EXPECT_NE(std::string(e.what()).find(c.where), std::string::npos) << c.what << ": " << e.what();
    EXPECT_EQ(d.num_entries(), c.stored) << c.what;
  }
}

TEST(Data_Dictionary, ArrayWhoseBytesOverflowACountFailsOnAReaderOfUnknownLength) {
  // Like a pipe: the reader cannot tell how many bytes are left.
  class Unsized_Reader : public IO::Reader {
   public:
    explicit Unsized_Reader(const Bytes& bytes)
        : inner_(reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<std::uint32_t>(bytes.size())) {}
    // Only reading is passed on to inner_. Since remaining() is not overridden, the known size of
    // the buffer does not reach checked_length().
    void raw_read(void* destination, std::uint32_t count) override {
      inner_.raw_read(destination, count);
    }

   private:
    Memory_Reader inner_;
  };
  // 0x40000001 ints are 4 bytes more than 32 bits count.
  const Bytes bytes = form(1, entry("a", 6, i32(0x40000001) + i32(7)));
  // The byte count is 0x40000001 × 4 = 0x100000004, which cut to 32 bits is 4, and exactly four
  // bytes follow. Without the check in read_array() the read would succeed and fill one int of the
  // array.
  Unsized_Reader reader(bytes);
  Data_Dictionary d;
  const Exception e = raised([&] { d.read_dictionary(reader); });
  EXPECT_EQ(e.code(), ERR_READ_ERROR);
  EXPECT_NE(std::string(e.what()).find("length"), std::string::npos) << e.what();
  EXPECT_FALSE(d.has_key("a"));
}

TEST(Data_Dictionary, NestingDepthIsBounded) {
  // Built from the inside out. The loop wraps the empty form 65 times, which gives 66 forms at
  // depths 0 to 65, and reading raises on reaching depth 64.
  Bytes deep = form(0, "");
  for (int i = 0; i < Data_Dictionary::kMaxNestingDepth + 1; ++i)
    deep = form(1, entry("n", 8, deep));
  Data_Dictionary d;
  const Exception e = raised([&] { from_bytes(d, deep); });
  EXPECT_EQ(e.code(), ERR_READ_ERROR);
  EXPECT_NE(std::string(e.what()).find("nested too deeply"), std::string::npos);

  Bytes ok = form(0, "");
  for (int i = 0; i < 10; ++i) ok = form(1, entry("n", 8, ok));
  // d can be used again because the failed read stored nothing: an outer entry is set only after
  // its nested form is complete. Ten wraps stay well below the limit.
  from_bytes(d, ok);
  EXPECT_TRUE(d.has_key("n"));
}

// ---------------------------------------------------------------------------------------------
// The in-memory store.

TEST(Data_Dictionary, GetterErrorsNameTheirLines) {
  Data_Dictionary d;
  d.set("f", 1.0f);
  d.set("i", 1);
  d.set("b", true);
  // These are mere destinations. They may stay without a value because each getter below raises
  // before it assigns.
  int i;
  float f;
  std::string s;
  Array<unsigned char> u8;
  Array<int> i32a;
  Array<float> f32a;
  Data_Dictionary dict;
  Array<Data_Dictionary> list;
  const struct {
    std::function<void()> get;
    int code;
    // The line that the getter passes to find_typed(), so it names the getter and the kind of
    // failure, not a position that moves when the source is edited.
    int line;
  } cases[] = {
      {[&] { d.get("none", i); }, ERR_KEY_NOT_FOUND, 264},
      {[&] { d.get("f", i); }, ERR_INVALID_VALUE_TYPE, 267},
      {[&] { d.get("b", i); }, ERR_INVALID_VALUE_TYPE, 267},
      {[&] { d.get("none", f); }, ERR_KEY_NOT_FOUND, 278},
      {[&] { d.get("i", f); }, ERR_INVALID_VALUE_TYPE, 281},
      {[&] { d.get("none", s); }, ERR_KEY_NOT_FOUND, 292},
      {[&] { d.get("i", s); }, ERR_INVALID_VALUE_TYPE, 295},
      {[&] { d.get("none", u8); }, ERR_KEY_NOT_FOUND, 306},
      {[&] { d.get("i", u8); }, ERR_INVALID_VALUE_TYPE, 309},
      {[&] { d.get("none", i32a); }, ERR_KEY_NOT_FOUND, 320},
      {[&] { d.get("i", i32a); }, ERR_INVALID_VALUE_TYPE, 323},
      {[&] { d.get("none", f32a); }, ERR_KEY_NOT_FOUND, 334},
      {[&] { d.get("i", f32a); }, ERR_INVALID_VALUE_TYPE, 337},
      {[&] { d.get("none", dict); }, ERR_KEY_NOT_FOUND, 348},
      {[&] { d.get("i", dict); }, ERR_INVALID_VALUE_TYPE, 351},
      {[&] { d.get("none", list); }, ERR_KEY_NOT_FOUND, 362},
      {[&] { d.get("i", list); }, ERR_INVALID_VALUE_TYPE, 365},
  };
  for (const auto& c : cases) {
    const Exception e = raised(c.get);
    const std::string text = e.what();
    EXPECT_EQ(e.code(), c.code) << text;
    const std::string name =
        c.code == ERR_KEY_NOT_FOUND ? "ERR_KEY_NOT_FOUND" : "ERR_INVALID_VALUE_TYPE";
    // Searching backwards from position 0 can match only at the start, so this tests the beginning
    // of the message. The tail is compared separately, which leaves the path before the file name
    // free.
    EXPECT_EQ(text.rfind("error '" + name + "' (code=" + std::to_string(c.code) +
                             ") occured in function Data_Dictionary::get() at ",
                         0),
              0u)
        << text;
    const std::string tail = "data_dictionary.cpp:" + std::to_string(c.line);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  }
  EXPECT_EQ(d.num_entries(), 3);
}

TEST(Data_Dictionary, ReplacingAKeyKeepsOneEntryOfTheNewType) {
  Data_Dictionary d;
  d.set("k", 1);
  d.set("k", std::string("text"));
  EXPECT_EQ(d.num_entries(), 1);
  EXPECT_EQ(d.type_of("k"), Data_Dictionary::kString);
  // Going from a string to a float also covers freeing the heap value of the old entry.
  d.set("k", 2.0f);
  EXPECT_EQ(d.num_entries(), 1);
  EXPECT_EQ(d.keys(), std::vector<std::string>{"k"});
}

TEST(Data_Dictionary, ArraysShareTheirBufferNestedDictionariesAreCopies) {
  Array<int> a(2);
  a[0] = 1;
  Data_Dictionary d;
  d.set("a", a);
  // Changed after set(), so the 99 read back can only come through the shared buffer.
  a[0] = 99;
  Array<int> got;
  d.get("a", got);
  EXPECT_EQ(got[0], 99);

  Data_Dictionary inner;
  inner.set("v", 1);
  d.set("inner", inner);
  // The same late change to a nested dictionary must not show, since set() stored its own copy.
  inner.set("v", 2);
  Data_Dictionary out;
  out.set("mine", 5);
  d.get("inner", out);
  int v = 0;
  out.get("v", v);
  EXPECT_EQ(v, 1);                   // a deep copy was stored
  EXPECT_TRUE(out.has_key("mine"));  // getting merges into out

  Array<Data_Dictionary> list(1);
  list[0].set("e", 1);
  d.set("list", list);
  Data_Dictionary copy;
  // Even this copy keeps the elements of the list in common, so list, both stored entries and
  // copied all reach the same dictionary.
  copy.deep_copy_from(d);
  Array<Data_Dictionary> copied;
  copy.get("list", copied);
  copied[0].set("e", 2);  // the element dictionaries are shared
  list[0].get("e", v);
  EXPECT_EQ(v, 2);
}

TEST(Data_Dictionary, AssignmentMergesAndSelfCopyIsHarmless) {
  Data_Dictionary a;
  a.set("x", 1);
  a.set("y", 1);
  Data_Dictionary b;
  b.set("y", 2);
  b.set("z", std::string("z"));
  a = b;
  // x comes from a, z from b, and y is in both and counts once, with the value from b.
  EXPECT_EQ(a.num_entries(), 3);
  int y = 0;
  a.get("y", y);
  EXPECT_EQ(y, 2);
  a = a;
  // Assignment returns early for the same object, but this call does walk and replace its own
  // entries. The string under "z" survives because its copy is made before the old one is freed.
  a.deep_copy_from(a);
  EXPECT_EQ(a.num_entries(), 3);
  std::string z;
  a.get("z", z);
  EXPECT_EQ(z, "z");
}

}  // namespace
