/*
 * Checks typed ids in both directions: how they are written for a local and a remote conversation,
 * and how ids and strings are read back from JSON, with the errors for bad input. The fixture
 * gives each test a new conversation of each kind. The form a remote one receives is a setting
 * shared by the whole run, so a test that changes it has to put it back.
 */
#include "TDEngine/ui_core/ui_ids.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "TDEngine/testing/ui_test_methods.hpp"

namespace Logic {
namespace ui_ids_test {
namespace {

using Data::Lib::AlbumId;
using Data::Lib::FaceId;
using Data::Lib::GroupId;
using Data::Lib::ImageId;
using Data::Lib::PersonId;
using testing::parse;
using testing::text;

// Restores the run's form after a test picks one.
struct run_form {
  explicit run_form(std::uint32_t form) { Data::set_id_json_encoding(form); }
  ~run_form() { Data::set_id_json_encoding(saved); }
  // Initialized before the constructor body runs, so it holds the form in force before the change,
  // and the destructor can put it back even when an assertion ends the test early.
  std::uint32_t saved = Data::id_json_encoding();
};

class UiIds : public ::testing::Test {
 protected:
  std::shared_ptr<LocalUI> local_ = std::make_shared<testing::test_local_ui>(true);
  std::shared_ptr<RemoteUI> remote_ =
      RemoteUI::create(std::make_shared<testing::recording_parent>());
};

// The local form ignores the run's form: album 5 is 5 * 16 + 3 = 83 in each round. The remote text
// follows the form, whose number is also the index into album5.
TEST_F(UiIds, ConnectionFormUnderEachRunForm) {
  const char* const album5[] = {R"({"a":5})", R"(["a",5])", R"("a5")"};
  for (std::uint32_t form = 0; form < 3; ++form) {
    run_form f(form);
    EXPECT_EQ(text(id_for_ui(*local_, AlbumId(5))), "83");
    EXPECT_EQ(text(id_for_ui(*remote_, AlbumId(5))), album5[form]) << form;
    EXPECT_EQ(id_for_ui(*remote_, ImageId(12)), Data::id_to_json(ImageId(12)));
    for (const UI* ui :
         {static_cast<const UI*>(local_.get()), static_cast<const UI*>(remote_.get())}) {
      EXPECT_TRUE(id_for_ui(*ui, AlbumId()).is_null());
      EXPECT_TRUE(id_for_ui(*ui, std::optional<AlbumId>()).is_null());
    }
    EXPECT_EQ(text(id_to_json(std::optional<ImageId>(ImageId(12)))),
              text(Data::id_to_json(ImageId(12))));
  }
  // Image 12 is 12 * 16 + 5 = 197 and person 12 is 192 + 9 = 201, so equal row ids of different
  // types stay distinct.
  EXPECT_EQ(text(id_for_ui(*local_, ImageId(12))), "197");
  EXPECT_EQ(text(id_for_ui(*local_, PersonId(12))), "201");
  EXPECT_EQ(text(id_for_ui(*local_, GroupId(3))), "59");
  EXPECT_EQ(text(id_for_ui(*local_, FaceId(5))), "87");
  EXPECT_EQ(text(id_for_ui(*local_, std::optional<ImageId>(ImageId(12)))), "197");
}

TEST_F(UiIds, IntegerFormAtTheEdgeOfTheRange) {
  const std::int64_t largest = (std::int64_t{1} << 59) - 1;
  // The largest product is (2^59 - 1) * 16 = 2^63 - 16, or max - 15, and the image tag 5 still
  // fits above it.
  EXPECT_EQ(id_to_int_json(ImageId(largest)).get_integer(),
            std::numeric_limits<std::int64_t>::max() - 15 + 5);
  // Read back, the largest id names itself, not another row.
  EXPECT_EQ(Data::id_from_json<ImageId>(id_to_int_json(ImageId(largest))), ImageId(largest));
  EXPECT_THROW(id_to_int_json(ImageId(largest + 1)), std::out_of_range);
  EXPECT_THROW(id_for_ui(*local_, AlbumId(largest + 1)), std::out_of_range);
  // The range check refuses the lowest value before it is multiplied, so no signed overflow takes
  // place.
  EXPECT_THROW(id_to_int_json(AlbumId(std::numeric_limits<std::int64_t>::min())),
               std::out_of_range);
}

TEST_F(UiIds, ReadingArguments) {
  EXPECT_EQ(json_to_id<AlbumId>(parse(R"("a7")")), AlbumId(7));
  // 115 is 7 * 16 + 3 and so carries the album tag; "i7" below names an image and is refused, not
  // read as album 7.
  EXPECT_EQ(json_to_optional_id<AlbumId>(parse("115")), AlbumId(7));
  EXPECT_FALSE(json_to_optional_id<AlbumId>(json::value()));
  EXPECT_THROW(json_to_optional_id<AlbumId>(parse(R"("i7")")), std::invalid_argument);
  EXPECT_EQ(json_to_optional_int(parse("-4")), -4);
  EXPECT_FALSE(json_to_optional_int(json::value()));
  EXPECT_THROW(json_to_optional_int(parse("1.5")), json::bad_get);
  EXPECT_EQ(json_array_to_vector(parse(R"([1,"x"])")).size(), 2u);
  EXPECT_THROW(json_array_to_vector(parse("{}")), json::bad_get);
}

TEST_F(UiIds, IdSets) {
  // 87 is 5 * 16 + 7, the same face as "f5", so four elements in four forms leave two ids.
  EXPECT_EQ(read_ids<FaceId>(parse(R"([87, "f5", {"f": 3}, ["f", 3]])")),
            (id_set<FaceId>{FaceId(3), FaceId(5)}));
  EXPECT_TRUE(read_ids<PersonId>(parse("[]")).empty());
  EXPECT_THROW(read_ids<GroupId>(parse(R"({"g": 3})")), json::bad_get);
  try {
    read_ids<GroupId>(parse(R"([59, "x3"])"));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid id");
  }
  // The adding form keeps what it inserted before the bad element.
  const json::value mixed = parse(R"(["i4", "i9", 87, "i1"])");
  id_set<ImageId> images{ImageId(1)};
  const json::array_type& a = mixed.get_array();
  // 87 carries the face tag, so the read stops there, with 4 and 9 already added to the 1 the set
  // began with.
  EXPECT_THROW(add_ids(images, a.begin(), a.end()), std::invalid_argument);
  EXPECT_EQ(images, (id_set<ImageId>{ImageId(1), ImageId(4), ImageId(9)}));
}

TEST_F(UiIds, StringsIntoSet) {
  std::set<std::string> out{"b"};
  insert_strings_into_set(parse(R"(["c", "a", "c"])"), out);
  EXPECT_EQ(out, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_THROW(insert_strings_into_set(parse(R"(["d", 1])"), out), json::bad_get);
  EXPECT_TRUE(out.count("d"));
  EXPECT_THROW(insert_strings_into_set(parse(R"("d")"), out), json::bad_get);
}

// The string view reads an element only when it is reached; the raw view yields the elements.
TEST_F(UiIds, ArrayViews) {
  const json::value mixed = parse(R"(["x", "y", 3, "z"])");
  const array_strings strings(mixed);
  auto it = strings.begin();
  EXPECT_EQ(it->str(), "x");
  EXPECT_EQ((*++it).str(), "y");
  ++it;  // reaching the number is no error; reading it is
  EXPECT_THROW(*it, json::bad_get);
  EXPECT_EQ((++it)->str(), "z");
  EXPECT_EQ(++it, strings.end());
  EXPECT_EQ(std::distance(strings.begin(), strings.end()), 4);
  const json::value texts = parse(R"(["b", "a"])");
  std::vector<std::string> read;
  for (const json::string_type& s : array_strings(texts)) read.push_back(s.str());
  EXPECT_EQ(read, (std::vector<std::string>{"b", "a"}));
  const json::value empty = parse("[]");
  EXPECT_EQ(array_strings(empty).begin(), array_strings(empty).end());
  EXPECT_THROW(array_strings(parse(R"({"a": "b"})")), json::bad_get);

  const auto elements = array_elements(mixed);
  ASSERT_EQ(elements.size(), 4u);
  EXPECT_EQ(elements[2], json::value(3));
  EXPECT_EQ(&elements.front(), &mixed.get_array().front());  // in place, not copied
  EXPECT_THROW(array_elements(parse("7")), json::bad_get);
}

}  // namespace
}  // namespace ui_ids_test
}  // namespace Logic
