/*
 * Checks the path rules with tables of paths and expected answers. The fixture builds small photo
 * libraries of both layouts on disk, because the restriction rules probe for marker files and
 * folders. The skip rule and the text form of change items need no disk and are tested without the
 * fixture. Most paths asked about don't exist themselves; what counts is the library around them.
 */
#include "fsmon/rules.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fsmon/item.hpp"
#include "platform/test_environment.hpp"

namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Old layout at "lib", new layout at "deep/newlib", a folder with markers but no "Modified" at
// "half" (so it is no old-layout library; with "Database" and "Masters" it is a new one).
class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path r = env_.dir();
    // All three folders get the marker files, so only their subfolders decide which layout they
    // have.
    for (const char* lib : {"lib", "deep/newlib", "half"}) {
      touch(r / lib / "iPhoto.ipspot");
      touch(r / lib / "AlbumData.xml");
    }
    for (const char* d : {"lib/Data", "lib/Originals/2010", "lib/Modified/2010", "lib/Other",
                          "deep/newlib/Database", "deep/newlib/Masters/a", "deep/newlib/Previews",
                          "deep/newlib/Thumbs", "half/Data", "half/Originals", "half/Database",
                          "half/Masters", "plain/Originals"})
      fs::create_directories(r / d);
    // These two are the edited versions. Their existence is what makes the matching pictures under
    // "Originals" and "Masters" restricted.
    touch(r / "lib/Modified/2010/edited.jpg");
    touch(r / "deep/newlib/Previews/a/p.jpg");
  }
  std::string root() const { return env_.dir().string(); }

  platform::testing::temp_environment env_{"fsmon_rules"};
};

// The last component need not exist: "lib/originals" has no folder on disk and is restricted
// because its parent is a library and the name differs in case. "lib/Originals/2010" is free
// because its direct parent is not a library.
TEST_F(RulesTest, Folders) {
  struct {
    const char* rel;
    bool restricted;
  } cases[] = {
      {"", false},
      {".hidden", true},
      {"a/b/.git", true},
      {"lib", false},
      {"lib/Data", true},
      {"lib/Other", true},
      {"lib/Originals", false},
      {"lib/Modified", false},
      {"lib/Originals/2010", false},
      {"deep/newlib/Database", true},
      {"deep/newlib/Thumbs", true},
      {"deep/newlib/Masters", false},
      {"deep/newlib/Previews", false},
      {"half/Data", true},  // new layout: only Masters and Previews
      {"half/Originals", true},
      {"half/Masters", false},
      {"plain/Originals", false},
      {"lib/originals", true},  // letter case counts
  };
  for (const auto& c : cases) EXPECT_EQ(fsmon::is_restricted(c.rel, root()), c.restricted) << c.rel;
}

// A counterpart is a computed path and says nothing about a file being there. "plain.jpg" and
// "q.jpg" have one but no edited version on disk, so they are not restricted. A hidden name is
// restricted without any counterpart.
TEST_F(RulesTest, FilesAndCounterparts) {
  struct {
    const char* rel;
    const char* counterpart;
    bool restricted;
  } cases[] = {
      {"", "", false},
      {"a/.x.jpg", "", true},
      {"lib/Originals/2010/edited.jpg", "lib/Modified/2010/edited.jpg", true},
      {"lib/Originals/2010/plain.jpg", "lib/Modified/2010/plain.jpg", false},
      {"deep/newlib/Masters/a/p.jpg", "deep/newlib/Previews/a/p.jpg", true},
      {"deep/newlib/Masters/a/q.jpg", "deep/newlib/Previews/a/q.jpg", false},
      // Both picture-folder names map by the layout of the library they are in.
      {"deep/newlib/Originals/a/p.jpg", "deep/newlib/Previews/a/p.jpg", true},
      {"lib/Masters/2010/edited.jpg", "lib/Modified/2010/edited.jpg", true},
      {"plain/Originals/x.jpg", "", false},
      {"lib/Modified/2010/edited.jpg", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fsmon::modified_counterpart(c.rel, root()), c.counterpart) << c.rel;
    EXPECT_EQ(fsmon::is_restricted_file(c.rel, root()), c.restricted) << c.rel;
  }
}

// Ignored names must match a whole component, so "Tandorelle Data 2019" is kept. A backslash is an
// ordinary character and separates nothing.
TEST(SkipRule, HiddenAndWholeIgnoredNamesAtAnyDepth) {
  const fsmon::name_list ignored{"Tandorelle Data"};
  struct {
    const char* rel;
    bool skipped;
  } cases[] = {
      {"a.jpg", false},
      {".a.jpg", true},
      {"x/.b/y.jpg", true},
      {"Tandorelle Data/library.db", true},
      {"x/Tandorelle Data", true},
      {"Tandorelle Data 2019/a.jpg", false},
      {"a\\b.jpg", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fsmon::skip_path(c.rel, ignored), c.skipped) << c.rel;
}

// Renames show the new path first and the old one after the arrow. The value 42 is outside the
// named kinds and must still give a text.
TEST(ItemText, EveryKind) {
  using fsmon::item;
  struct {
    item change;
    const char* text;
  } cases[] = {
      {item(fsmon::NO_CHANGE, ""), "NO_CHANGE"},
      {item(fsmon::CREATE_FILE, "a/b.jpg"), "CREATE_FILE 'a/b.jpg'"},
      {item(fsmon::MODIFY_FILE, "b.jpg"), "MODIFY_FILE 'b.jpg'"},
      {item(fsmon::REMOVE_FILE, "c"), "REMOVE_FILE 'c'"},
      {item(fsmon::RENAME_FILE, "new", "old"), "RENAME_FILE 'new' -> 'old'"},
      {item(fsmon::CREATE_DIR, "d"), "CREATE_DIR 'd'"},
      {item(fsmon::RENAME_DIR, "n", "o"), "RENAME_DIR 'n' -> 'o'"},
      {item(fsmon::REMOVE_DIR, "d"), "REMOVE_DIR 'd'"},
      {item(fsmon::REMOVE_ROOT, ""), "REMOVE_ROOT"},
      {item(fsmon::RENAME_ROOT, ""), "RENAME_ROOT -> ??"},
      {item(fsmon::RESCAN, ""), "RESCAN"},
      {item(static_cast<fsmon::kind_type>(42), "z"), "UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(fsmon::to_string(c.change), c.text);
}

}  // namespace
