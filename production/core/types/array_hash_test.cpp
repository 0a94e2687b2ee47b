/*
 * Checks that Array_Hash keeps keys, values and positions in step after a removal, and that
 * failing calls name the instance and leave the keys as they were. The values are shared pointers,
 * so null can be stored too.
 */
#include "production/core/types/array_hash.hpp"

#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "production/core/general/exception_test_support.hpp"

namespace {

std::vector<int> keys_of(const Array_Hash<boost::shared_ptr<int>>& hash) {
  const Array<int> keys = hash.keys();
  return std::vector<int>(keys.begin(), keys.end());
}

TEST(ArrayHashTest, RemovingKeepsOrderAndRenumbersLaterPositions) {
  Array_Hash<boost::shared_ptr<int>> hash;
  // The keys are unsorted, so insertion order differs from sorted order, and each value is twice
  // its key, which exposes a value shifted apart from its key.
  for (int key : {40, 10, 30, 20}) hash.append(key, boost::shared_ptr<int>(new int(key * 2)));
  const boost::shared_ptr<int> removed = hash.remove(10);
  EXPECT_EQ(*removed, 20);
  EXPECT_EQ(keys_of(hash), (std::vector<int>{40, 30, 20}));
  for (int position = 0; position < hash.size(); ++position) {
    EXPECT_EQ(hash.get_index(hash.key(position)), position);
    EXPECT_EQ(*hash.value(position), hash.key(position) * 2);
  }
  // A removed key can be appended again; it goes to the end, position 3, not back to 1.
  hash.append(10, boost::shared_ptr<int>(new int(1)));
  EXPECT_EQ(hash.get_index(10), 3);
}

TEST(ArrayHashTest, FailuresNameTheInstanceAndChangeNothing) {
  Array_Hash<boost::shared_ptr<int>> hash("Array_Hash<Object *>");
  hash.append(1, nullptr);
  const Exception duplicate = exception_testing::raised([&] { hash.append(1, nullptr); });
  EXPECT_EQ(duplicate.code(), ERR_REQUIRES_UNIQ_KEY);
  EXPECT_NE(std::string(duplicate.what()).find("Array_Hash<Object *>::append()"),
            std::string::npos);
  // The unary plus turns both lambdas into the same function pointer type, which the braced list
  // needs.
  for (auto call : {+[](Array_Hash<boost::shared_ptr<int>>& h) { h.get_index(2); },
                    +[](Array_Hash<boost::shared_ptr<int>>& h) { h.remove(2); }}) {
    const Exception missing = exception_testing::raised([&] { call(hash); });
    EXPECT_EQ(missing.code(), ERR_KEY_NOT_FOUND);
    // Both calls report get_index, because remove looks the key up through it.
    EXPECT_NE(std::string(missing.what()).find("Array_Hash<Object *>::get_index()"),
              std::string::npos);
  }
  EXPECT_EQ(keys_of(hash), std::vector<int>{1});
}

}  // namespace
