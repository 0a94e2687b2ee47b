/*
 * Checks the e-mail handlers by comparing their JSON replies, or the text of the errors they
 * throw, with exact strings. The EmailMethods tests call handlers on a desktop or a remote UI,
 * directly or through the method table; mails() writes the rows of received mail into the library,
 * and listing() condenses what a UI then sees, so that states can be compared before and after a
 * change. Log lines are collected too, to count calls and to look for leaked passwords. The last
 * test fetches a thumbnail from an HTTP server with curl.
 */
#include "TDEngine/ui_sharing/ui_email.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/testing/parcelyn_mail_fixture.hpp"
#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/testing/ui_harness.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/testing/waiting_log.hpp"
#include "applog/testing.hpp"

namespace Logic {
namespace ui_email_test {

using testing::parse;
using testing::text;

using handler = json::value (*)(UI&, const json::value&);

// Holds one desktop and one remote UI over the same library and user database, so a test can store
// through one and read through the other. Both also write to the same captured log.
class EmailMethods : public testing::ui_library_test {
 protected:
  void SetUp() override {
    ui_library_test::SetUp();
    // The expected strings below, such as "e1" for mail 1, rest on this encoding. Ids given as
    // arguments are still accepted in the object and array forms, as the delete test shows.
    Data::set_id_json_encoding(2);  // e-mail ids as "e<n>"
    log_ = std::make_shared<testing::waiting_log>();
    sink_ = std::make_unique<applog::testing::scoped_sink>(log_);
    local_ = std::make_shared<testing::test_local_ui>(true);
    remote_ = RemoteUI::create(std::make_shared<testing::recording_parent>());
  }
  void TearDown() override {
    // The sink goes before the base fixture is torn down, the reverse of the order in SetUp.
    sink_.reset();
    ui_library_test::TearDown();
  }

  // Runs one handler and gives its reply as JSON text, or "error: " and the message when it
  // throws. The arguments are parsed inside the guarded call. A handler that returns nothing of
  // interest shows up as "null".
  template <class F>
  std::string outcome(F h, UI& ui, const std::string& args) {
    return testing::outcome_of([&] { return json::value(h(ui, parse(args))); });
  }
  std::string local(handler h, const std::string& args = "{}") { return outcome(h, *local_, args); }

  // A mail world (hashes stand for files; the tables hold no real photo here):
  //   mail 1 {"subject": "one"}: hA (state 1, metadata), hB (state 1, photo present),
  //          hC (state 2, photo present), hD (state 3, no metadata)
  //   mail 2 {}: hA
  //   mail 3 {"subject": "empty"}: no file
  //   mail 4: marked deleted
  void mails() {
    // The rows are chosen so that each rule has a file that shows it: hA's metadata carries its
    // own "State", which the listing must override; hB and hC both have a present photo but differ
    // in state; only hA has a thumbnail, of four bytes. Mail 3 is left without files to bring out
    // the placeholder entry.
    exec(
        "INSERT INTO parcelyn.parcelyn_emails(emailid, email_hash, header, date_received) VALUES "
        "(1, 'm1', '{\"subject\":\"one\"}', '20200101T000000'),"
        "(2, 'm2', '{}', '20200101T000000'),"
        "(3, 'm3', '{\"subject\":\"empty\"}', '20200101T000000'),"
        "(4, 'm4', '{}', '20200101T000000');"
        "UPDATE parcelyn.parcelyn_emails SET _df = 1 WHERE emailid = 4;"
        "INSERT INTO parcelyn.parcelyn_files(file_hash, file_size, file_state) VALUES "
        "('hA', 10, 1), ('hB', 20, 1), ('hC', 30, 2), ('hD', 40, 3);"
        "INSERT INTO parcelyn.parcelyn_email_files(emailid, file_hash, file_metadata) VALUES "
        "(1, 'hA', '{\"name\":\"a.jpg\",\"caption\":\"Hi\",\"State\":9}'), (1, 'hB', '{}'),"
        "(1, 'hC', NULL), (1, 'hD', NULL), (2, 'hA', '{\"name\":\"a2.jpg\"}');"
        "INSERT INTO parcelyn.parcelyn_thumbs(file_hash, file_thumbnail) VALUES "
        "('hA', X'FFD8FFD9');"
        "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, "
        "image_date, add_date, present) VALUES (1, 20, 'hB', 1, 1, '20200101T000000', "
        "'20200101T000000', 1), (2, 30, 'hC', 1, 1, '20200101T000000', '20200101T000000', 1);");
  }

  // The listing in short: per mail, its id and its files as "hash=state", sorted.
  std::string listing(UI& ui) {
    const json::value list = UI_Email::parcelynEmails(ui, parse("{}"));
    std::vector<std::string> out;
    for (const json::value& mail : list.get_array()) {
      // A real file has an array as FileId, and its first element, the hash, is shown. The
      // placeholder of a mail without files has the mail id as a plain string and is shown as "-",
      // so mail 3 becomes "e3": -=2. The text keeps the JSON quotes around hashes and ids.
      std::vector<std::string> files;
      for (const json::value& file : mail["Files"].get_array())
        files.push_back((file["FileId"].is_array() ? text(file["FileId"].get_array()[0]) : "-") +
                        "=" + text(file["State"]));
      // Files and then mails are sorted as text, so the comparisons do not depend on the order in
      // which the database returns rows.
      std::sort(files.begin(), files.end());
      std::string line = text(mail["EmailId"]) + ":";
      for (const std::string& f : files) line += " " + f;
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    std::string all;
    for (const std::string& line : out) all += line + "\n";
    return all;
  }

  // Shared with the sink: the sink fills it while the tests count lines in it.
  std::shared_ptr<testing::waiting_log> log_;
  std::unique_ptr<applog::testing::scoped_sink> sink_;
  std::shared_ptr<LocalUI> local_;
  std::shared_ptr<UI> remote_;
};

// The eight methods are bound for every UI: a remote conversation reaches them through the table.
TEST_F(EmailMethods, EveryUIConversationReachesTheMailMethods) {
  // The table is built from the general UI rows plus the e-mail registration, so a name that the
  // registration fails to bind is not found here.
  MethodTable table(MethodTable::ui_rows(), {&register_email_methods});
  for (const char* name :
       {"emailSetConfig", "emailGetConfig", "emailGetSent", "emailSendPhotos", "parcelynEmails",
        "parcelyn.getThumbnail", "parcelynDeleteEmails", "parcelynAcceptFiles"})
    EXPECT_TRUE(table.find(name)) << name;
  // The handlers are called as found in the table, with the remote UI as their target. The library
  // has no mail yet and no setting was stored, hence an empty array and three nulls.
  const comm::state::handler listing = table.find("parcelynEmails");
  EXPECT_EQ(text(listing(*remote_, parse("{}")).to_value()), "[]");
  const comm::state::handler settings = table.find("emailGetConfig");
  EXPECT_EQ(text(settings(*remote_, parse("{}")).to_value()),
            R"({"Password":null,"Provider":null,"Username":null})");
}

// The cases run in order on one stored configuration, and each must wipe what the one before left.
// After the first stores all three values, {"Provider": "other"} leaves Username and Password null
// instead of keeping "ann" and her password. The third shows that numbers, arrays and objects come
// back unchanged, as no type is enforced.
TEST_F(EmailMethods, SettingsAreStoredAsGivenAndEachCallReplacesAllThree) {
  const std::string nothing = R"({"Password":null,"Provider":null,"Username":null})";
  EXPECT_EQ(text(json::value(UI_Email::emailGetConfig(*local_, parse("{}")))), nothing);
  const struct {
    const char* set;
    const char* got;
  } cases[] = {
      {R"({"Provider": "mail.example", "Username": "ann", "Password": "s3cret-pw"})",
       R"({"Password":"s3cret-pw","Provider":"mail.example","Username":"ann"})"},
      {R"({"Provider": "other"})", R"({"Password":null,"Provider":"other","Username":null})"},
      {R"({"Provider": 7, "Username": [1, "x"], "Password": {"k": true}})",
       R"({"Password":{"k":true},"Provider":7,"Username":[1,"x"]})"},
      {"{}", nothing.c_str()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local(&UI_Email::emailSetConfig, c.set), "null") << c.set;
    EXPECT_EQ(text(json::value(UI_Email::emailGetConfig(*local_, parse("{}")))), c.got) << c.set;
  }
  // The password is stored by the first case and read back, yet must not turn up in the log. The
  // second count is one line for each of the four cases.
  EXPECT_EQ(log_->count("s3cret-pw"), 0u) << log_->all();
  EXPECT_EQ(log_->count("Start/End UI::emailSetConfig()"), 4u);
}

// A remote UI reads no password and cannot replace the stored one; the rest is as for the
// desktop UI.
TEST_F(EmailMethods, ARemoteUINeitherReadsNorReplacesThePassword) {
  ASSERT_EQ(local(&UI_Email::emailSetConfig,
                  R"({"Provider": "p", "Username": "u", "Password": "s3cret-pw"})"),
            "null");
  EXPECT_EQ(text(json::value(UI_Email::emailGetConfig(*remote_, parse("{}")))),
            R"({"Password":null,"Provider":"p","Username":"u"})");
  // The call still answers "null", so the remote caller is not told that its password was left
  // out. Provider and Username do change, as the next read through the desktop UI shows.
  ASSERT_EQ(outcome(&UI_Email::emailSetConfig, *remote_,
                    R"({"Provider": "q", "Username": "v", "Password": "guess"})"),
            "null");
  EXPECT_EQ(text(json::value(UI_Email::emailGetConfig(*local_, parse("{}")))),
            R"({"Password":"s3cret-pw","Provider":"q","Username":"v"})");
  // Neither the stored password nor the one the remote UI tried to set may be logged. The counts
  // cannot be negative, so a sum of zero means that both are zero.
  EXPECT_EQ(log_->count("s3cret-pw") + log_->count("guess"), 0u);
}

TEST_F(EmailMethods, SentCountersAreReadAsStored) {
  EXPECT_EQ(text(json::value(UI_Email::emailGetSent(*remote_, parse("{}")))),
            R"({"total_email":null,"total_photo":null})");
  {
    // The block commits and ends the write before the handler reads the counters back. They are
    // written under their configuration keys here because no e-mail method in this test raises
    // them: usage/email_total is returned as total_email and usage/email_photos_total as
    // total_photo.
    dba::unique_transaction tr(*users_);
    Data::User::Config config(*users_);
    config.set("usage/email_total", json::value(3));
    config.set("usage/email_photos_total", json::value(12));
    tr.commit();
  }
  EXPECT_EQ(text(json::value(UI_Email::emailGetSent(*local_, parse("{}")))),
            R"({"total_email":3,"total_photo":12})");
}

// Photos are loaded and encoded before the call fails: a missing second photo is met first.
TEST_F(EmailMethods, SendingPhotosChecksEveryPhotoThenFailsNotImplemented) {
  // A real JPEG is needed because the handler loads and encodes the photo before it fails.
  const stdx::binary jpeg = testing::parcelyn_mail::jpeg(64, 48, 1);
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The hash
  // taken below would otherwise be that of an incomplete file.
  std::ofstream(base_ + "/p1.jpg", std::ios::binary) << testing::parcelyn_mail::text(jpeg);
  // Size and hash are taken from the file just written, so the image row agrees with what is on
  // disk.
  exec(
      "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
      "add_date, present) VALUES (1, " +
      std::to_string(jpeg.size()) + ", '" + Data::Lib::file_hash(base_ + "/p1.jpg") +
      "', 64, 48, '20200101T000000', '20200101T000000', 1);"
      "INSERT INTO image_files(file_path, imageid) VALUES ('p1.jpg', 1);");
  // The library holds a single image, which id 21 reaches while 37 finds nothing. The same photo
  // may be named twice, and odd Recipients or Message values raise no error of their own. A null
  // outcome means that some error must come, but not "not implemented", which would show that the
  // bad id was passed over.
  const struct {
    const char* args;
    const char* outcome;
  } cases[] = {
      {R"({"ImageIDs": []})", "error: not implemented"},
      {R"({"ImageIDs": [21], "Recipients": 5, "Message": null})", "error: not implemented"},
      {R"({"ImageIDs": [21, 21]})", "error: not implemented"},
      {R"({"ImageIDs": [21, 37]})", "error: image not found"},
      {R"({"ImageIDs": [21, "x"]})", nullptr},  // the id reader's own error
      {R"({"ImageIDs": {}})", "error: json::bad_get: expected array but found object"},
      {"{}", "error: json::bad_get: expected array but found null"},
  };
  // Both kinds of UI must give the same outcome for each case; sending makes no difference between
  // them.
  for (UI* ui : {static_cast<UI*>(local_.get()), remote_.get()}) {
    for (const auto& c : cases) {
      const std::string got = outcome(&UI_Email::emailSendPhotos, *ui, c.args);
      if (c.outcome)
        EXPECT_EQ(got, c.outcome) << c.args;
      else
        EXPECT_TRUE(got.starts_with("error: ") && got != "error: not implemented") << got;
    }
  }
  // The failed sends must leave the sent counters untouched, still null.
  EXPECT_EQ(text(json::value(UI_Email::emailGetSent(*local_, parse("{}")))),
            R"({"total_email":null,"total_photo":null})");
  // With the library closed even an empty list gives "library not open", so that check comes
  // before the "not implemented" failure.
  close();
  EXPECT_EQ(local(&UI_Email::emailSendPhotos, R"({"ImageIDs": []})"), "error: library not open");
}

TEST_F(EmailMethods, ListsMailsWithTheirFilesAndStates) {
  EXPECT_EQ(local(&UI_Email::parcelynEmails), "[]");
  mails();
  // Mail 4 is marked deleted and is left out. hB is stored with state 1 but shown as 0 because its
  // photo is present in the library, while hC keeps its 2 although its photo is present too.
  EXPECT_EQ(listing(*local_),
            "\"e1\": \"hA\"=1 \"hB\"=0 \"hC\"=2 \"hD\"=3\n"
            "\"e2\": \"hA\"=1\n"
            "\"e3\": -=2\n");
  // Entries in full: the metadata passed through under the two members set over it.
  const json::value list = UI_Email::parcelynEmails(*remote_, parse("{}"));
  // Entries are picked by id, since their order is not fixed. The listing above has already shown
  // that mails 1 and 3 are there.
  for (const json::value& mail : list.get_array()) {
    if (mail["EmailId"] == json::value("e3")) {
      // A mail without files still gets one entry, so that it has something to show: its FileId is
      // the mail id itself and its name and size are fixed values.
      EXPECT_EQ(text(mail),
                R"({"EmailId":"e3","Files":[{"FileId":"e3","State":2,"name":"N/A","size":0}],)"
                R"("Header":{"subject":"empty"}})");
    }
    if (mail["EmailId"] != json::value("e1")) continue;
    for (const json::value& file : mail["Files"].get_array()) {
      const json::value& hash = file["FileId"].get_array()[0];
      if (hash == json::value("hA")) {
        // The metadata said "State": 9, but the file's own state 1 wins. FileId pairs the hash
        // with the mail, because mail 2 holds the same hash under another name.
        EXPECT_EQ(text(file), R"({"FileId":["hA","e1"],"State":1,"caption":"Hi","name":"a.jpg"})");
      }
      if (hash == json::value("hD")) {
        // NULL metadata is no error: the entry then has just the two members that the listing
        // sets.
        EXPECT_EQ(text(file), R"({"FileId":["hD","e1"],"State":3})");
      }
    }
  }
  // State 1 follows the photo's presence; other states do not.
  exec("UPDATE images SET present = 0;");
  // Only hB moves, from 0 to 1. hA never had an image row and hC stays at 2.
  EXPECT_EQ(listing(*local_),
            "\"e1\": \"hA\"=1 \"hB\"=1 \"hC\"=2 \"hD\"=3\n"
            "\"e2\": \"hA\"=1\n"
            "\"e3\": -=2\n");
  // One for the empty library, two through listing() and one for the remote UI's call.
  EXPECT_EQ(log_->count("End UI::parcelynEmails()"), 4u);
}

TEST_F(EmailMethods, ListingAndThumbnailsNeedALibrary) {
  close();
  // One argument object serves all three handlers: it has the FileId that the thumbnail method
  // reads and a FileIds list as well, so the missing library is the error left to report.
  for (handler h :
       {&UI_Email::parcelynEmails, &UI_Email::parcelynGetThumbnail, &UI_Email::parcelynAcceptFiles})
    EXPECT_EQ(local(h, R"({"FileId": ["hA"], "FileIds": []})"), "error: library not open");
  // The ids are read before the library is looked at.
  EXPECT_EQ(local(&UI_Email::parcelynDeleteEmails, R"({"EmailIds": null})"),
            "error: json::bad_get: expected array but found null");
  // With readable ids the call gets as far as the library and reports that it is closed.
  EXPECT_EQ(local(&UI_Email::parcelynDeleteEmails, R"({"EmailIds": ["e1"]})"),
            "error: library not open");
}

TEST_F(EmailMethods, AThumbnailIsAnHttpReplyOfTheStoredBytes) {
  mails();
  // The stored bytes FF D8 FF D9 appear in the text as base64: the first three give "/9j/" and the
  // last gives "2Q==". Content-Length counts the four raw bytes, not the eight characters. A null
  // outcome here stands for the same reply as the first case, so the mail id after the hash is
  // optional. In ["e", 3] the "e" is simply taken as a hash that no file has.
  const struct {
    const char* args;
    const char* outcome;
  } cases[] = {
      {R"({"FileId": ["hA", "e1"]})",
       R"({"Cache-Control":"max-age=36000, public","Content-Length":4,)"
       R"("Content-Type":"image/jpeg","Content":"/9j/2Q=="})"},
      {R"({"FileId": ["hA"]})", nullptr},
      {R"({"FileId": ["hB", "e1"]})", "error: file not found"},  // received, no thumbnail
      {R"({"FileId": []})", "error: file not found"},
      {R"({"FileId": ["e", 3]})", "error: file not found"},  // a placeholder id, array form
      {R"({"FileId": "e3"})", "error: json::bad_get: expected array but found string"},
      {R"({"FileId": [3]})", "error: json::bad_get: expected string but found integer"},
      {"{}", "error: json::bad_get: expected array but found null"},
  };
  const std::string found = cases[0].outcome;
  for (const auto& c : cases)
    EXPECT_EQ(outcome(&UI_Email::parcelynGetThumbnail, *remote_, c.args),
              c.outcome ? c.outcome : found)
        << c.args;
  // "Content" comes after every header field.
  const json::value reply = UI_Email::parcelynGetThumbnail(*local_, parse(cases[0].args));
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.get_object()) keys.emplace_back(key.view());
  EXPECT_EQ(keys.back(), "Content");
  // Inside the value the content is binary; base64 appears only when the reply is written as text.
  EXPECT_EQ(reply["Content"].as_binary().size(), 4u);
}

TEST_F(EmailMethods, DeletedMailsComeBackWithUndo) {
  mails();
  // Kept as the reference for each later step: undo, an empty delete and a failed delete must all
  // lead back to exactly this listing.
  const std::string all = listing(*local_);
  // The three ids use the three accepted forms: string, object and array. Mails 1 and 3 go in one
  // call and share one handle, so a single undo brings both back.
  const json::value handle = UI_Email::parcelynDeleteEmails(*local_, parse(R"({"EmailIds":
      ["e1", {"e": 1}, ["e", 3]]})"));
  // The photo mail 1 shared with mail 2 still shows there.
  EXPECT_EQ(listing(*local_), "\"e2\": \"hA\"=1\n");
  // The same object serves both undo calls; only its Handle is replaced in between.
  json::value args = json::value::make_object();
  args["Handle"] = handle;
  local_->undo(args);
  EXPECT_EQ(listing(*local_), all);

  // Nothing named: a handle all the same, whose undo changes nothing.
  args["Handle"] = UI_Email::parcelynDeleteEmails(*local_, parse(R"({"EmailIds": []})"));
  EXPECT_EQ(listing(*local_), all);
  local_->undo(args);
  EXPECT_EQ(listing(*local_), all);

  // A bad id deletes nothing.
  EXPECT_TRUE(local(&UI_Email::parcelynDeleteEmails, R"({"EmailIds": ["e2", "x2"]})")
                  .starts_with("error: "));
  // The valid "e2" comes before the bad "x2" and is still listed, so a partly valid list has no
  // partial effect.
  EXPECT_EQ(listing(*local_), all);
  // Rows stay (only marked) while the record is held.
  EXPECT_EQ(rows("SELECT count(*) FROM parcelyn.parcelyn_email_files"), "5");
}

// A NULL header differs from the empty object '{}' that mails() uses: one such row makes the whole
// call fail instead of being skipped or listed with a null header.
TEST_F(EmailMethods, AMailWithoutHeaderFailsTheListing) {
  exec(
      "INSERT INTO parcelyn.parcelyn_emails(emailid, email_hash, header, date_received) VALUES "
      "(1, 'm1', NULL, '20200101T000000');");
  EXPECT_EQ(local(&UI_Email::parcelynEmails), "error: attempt to get NULL value");
}

// A plain HTTP GET of a thumbnail, as the UI's image elements load them: the header fields and
// the stored bytes.  Hash texts hold "+", "/" and "=", so the argument travels URL-encoded.
class EmailOverHttp : public testing::ui_harness_test {};

TEST_F(EmailOverHttp, CurlFetchesAThumbnailWithItsHeaderFields) {
  if (!has_tool("curl --version")) GTEST_SKIP() << "curl missing";
  // The hash has the three characters that would be misread in a URL, and the thumbnail has a zero
  // byte that would cut the body short if it were handled as a C string. No mail refers to the
  // file, so the lookup needs just these two rows.
  exec(
      "INSERT INTO parcelyn.parcelyn_files(file_hash, file_size) VALUES ('a+b/c=', 5);"
      "INSERT INTO parcelyn.parcelyn_thumbs(file_hash, file_thumbnail) VALUES "
      "('a+b/c=', X'FFD8FF00D9');");
  const std::uint16_t port = serve({&register_email_methods});
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/parcelynGetThumbnail";
  // The query decodes to ["a+b/c="]. With "-D -" curl writes the header fields to standard output
  // ahead of the body, so one string holds both. The single quotes keep the shell away from "?"
  // and "&".
  const std::string reply = testing::command_output("curl -sS --max-time 60 -D - '" + url +
                                                    "?FileId=%5B%22a%2Bb%2Fc%3D%22%5D'");
  for (const char* line : {"HTTP/1.1 200", "Content-Type: image/jpeg",
                           "Cache-Control: max-age=36000, public", "Content-Length: 5"})
    EXPECT_NE(reply.find(line), std::string::npos) << line << "\n" << reply;
  // The zero byte is added as a character of its own, because a string literal converted to
  // std::string would end at it. Matching from the blank line to the end proves that the body is
  // these five bytes and nothing more.
  EXPECT_TRUE(reply.ends_with(std::string("\r\n\r\n\xFF\xD8\xFF") + '\0' + "\xD9")) << reply;
  // An unknown hash must reach the HTTP client as status 404 and not as a reply with an error text
  // under status 200.
  EXPECT_NE(
      testing::command_output("curl -sS --max-time 60 -D - '" + url + "?FileId=%5B%22none%22%5D'")
          .find("HTTP/1.1 404"),
      std::string::npos);
}

}  // namespace ui_email_test
}  // namespace Logic
