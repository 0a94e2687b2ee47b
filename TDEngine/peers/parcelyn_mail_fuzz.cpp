// Fuzz target of the photo-by-mail receiver: what the mail service's engine answers to a cycle
// ("emailsAvailable", "fileGetBlock") over the UI tests' library (ui_fixture.hpp) with the
// contact "acc-a" (link id "link-a") in the user database.  A notice from the mail engine starts
// the cycle; every call it makes is answered from the input, one line per call:
//
//   "S"            a "fileGetBlock" served right: the asked bytes of the file it names;
//   "E" + byte     an error reply of that code;
//   anything else  the reply object as JSON text.  In a mail of an "emailsAvailable" reply, the
//                  input may leave the sealing to the target, so that the decrypted paths are
//                  reached: a header "meta_link" of true becomes the mail's meta key encrypted
//                  under the link id; a file entry's "content" (base64) becomes a photo sent
//                  encrypted under its own hash (the entry's "hash" and "size", those of its
//                  "meta" object when there is one, and the bytes "S" serves); then a file's
//                  "meta" object becomes its metadata encrypted under the meta key.
//
// Calls left when the input ends fail as a lost connection does (code 10).  What must hold: no
// answer crashes the receiver, and every file it keeps in its receiving area is there under its
// name with exactly the bytes of its hash.  Every input starts from the same tables and folders.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/parcelyn_tables.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "TDEngine/peers/scripted_replies.hpp"
#include "TDEngine/testing/parcelyn_mail_fixture.hpp"
#include "TDEngine/testing/ui_fixture.hpp"
#include "applog/ostream_sink.hpp"
#include "json/encode_json.hpp"

namespace {

using Logic::PeerLink;
using Logic::PeerMonitor;
using namespace Logic::testing::parcelyn_mail;

// More answers than a cycle over a few mails needs: a loop of retries ends here.
constexpr int max_answers = 64;
const char* const mail_engine = "mail-engine";

class mail_world : public Logic::testing::ui_library_test {
 public:
  void TestBody() override {}
  void open() {
    SetUp();
    exec_user("INSERT INTO peers (peerid, account_id, link_id) VALUES (1, 'acc-a', 'link-a')");
    dba::unique_transaction t(*users_);
    Data::User::Config(*users_).set("remote/parcelyn/enabled", json::value(true));
    t.commit();
  }
  void close() { TearDown(); }

  void run(const std::string& input) {
    Logic::PeerMonitorOptions options;
    options.parcelyn.engine_id = mail_engine;
    // Restarts of a cycle that broke off are left unarmed: the input has ended by then.
    options.schedule = [](std::chrono::milliseconds, std::function<void()>) {};
    options.parcelyn_link = [this](const std::string&) {
      return Logic::scripted_replies::queueing_link(calls_);
    };
    std::shared_ptr<PeerMonitor> monitor =
        PeerMonitor::create(std::weak_ptr<Logic::PeerRelay>(), *users_, options);
    PeerMonitor::notification(monitor, "peer_connect",
                              json::decode_json(std::string(R"({"ids":[")") + mail_engine +
                                                R"("],"message":{"type":"parcelyn"}})"));
    Logic::scripted_replies::answer(
        calls_, input, max_answers,
        [this](const call& c, const std::string& line) { return reply_to(c, line); }, [] {});
    calls_.clear();
    check_received();
    reset();
  }

 private:
  using call = Logic::scripted_replies::call;

  static std::string string_of(const json::value& o, const char* key) {
    const json::value& v = o.is_object() ? o.member_or_null(key) : json::value();
    return v.is_string() ? std::string(v.get_string().view()) : std::string();
  }

  // A file entry's "content" sent as the sender's engine sends a photo, then its "meta" object
  // encrypted under the meta key.
  void seal_file(json::value& file) {
    if (!file.is_object()) return;
    const json::value content = file.member_or_null("content");
    if (content.is_string()) {
      stdx::binary plain;
      try {
        plain = content.as_binary();
      } catch (const std::exception&) {
        return;
      }
      const mailed_photo photo = encrypt_photo(plain);
      file["hash"] = photo.sent_hash;
      file["size"] = json::value(static_cast<std::int64_t>(photo.sent.size()));
      if (file.member_or_null("meta").is_object()) {
        file["meta"]["hash"] = photo.plain_hash;
        file["meta"]["size"] = json::value(static_cast<std::int64_t>(photo.plain.size()));
      }
      served_[photo.sent_hash] = text(photo.sent);
    }
    if (file.member_or_null("meta").is_object())
      file["meta"] = json::value(zero_iv_cipher(meta_key(), encode(file["meta"])));
  }
  void seal(json::value& reply) {
    if (!reply.is_object() || !reply.member_or_null("data").is_array()) return;
    json::array_type mails = reply["data"].get_array();
    for (std::size_t i = 0; i < mails.size(); ++i) {
      json::value mail = mails[i];
      if (!mail.is_object()) continue;
      if (mail.member_or_null("header").is_object() &&
          mail["header"].member_or_null("meta_link") == json::value(true))
        mail["header"]["meta_link"] =
            json::value(zero_iv_cipher(comm::md5_binary("link-a", 6), text(meta_key())));
      if (mail.member_or_null("files").is_array()) {
        json::array_type files = mail["files"].get_array();
        for (std::size_t f = 0; f < files.size(); ++f) {
          json::value file = files[f];
          seal_file(file);
          files.set(f, std::move(file));
        }
        mail["files"] = json::value(std::move(files));
      }
      mails.set(i, std::move(mail));
    }
    reply["data"] = json::value(std::move(mails));
  }

  // A right answer serves the asked bytes of the file a "fileGetBlock" names; the mails of an
  // "emailsAvailable" reply are sealed as their sender's engine seals them.
  json::value reply_to(const call& c, const std::string& line) {
    json::value r =
        Logic::scripted_replies::reply_of(c, line, [this](const call& asked, json::value& reply) {
          const auto bytes = served_.find(string_of(asked.args, "hash"));
          const json::value& offset = asked.args.member_or_null("offset");
          if (bytes == served_.end() || !offset.is_integer()) return;
          const auto at = static_cast<std::size_t>(std::max<std::int64_t>(0, offset.get_integer()));
          reply["data"] =
              stdx::binary(bytes->second.substr(std::min(at, bytes->second.size()), 16384));
        });
    if (c.method == "emailsAvailable") seal(r);
    return r;
  }

  std::filesystem::path area() const {
    return std::filesystem::path(base_) / "Tandorelle Data" / "parcelyn";
  }

  void check_received() {
    std::istringstream hashes(rows("SELECT file_hash FROM parcelyn.parcelyn_files"));
    for (std::string hash; hashes >> hash;) {
      std::ifstream in(area() / Data::Lib::ParcelynFiles::stored_file_name(hash), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      if (!in.is_open() || Data::Lib::tiger_hash(bytes.data(), bytes.size()) != hash)
        __builtin_trap();
    }
  }

  void reset() {
    served_.clear();
    exec(
        "DELETE FROM parcelyn.parcelyn_email_files; DELETE FROM parcelyn.parcelyn_emails; "
        "DELETE FROM parcelyn.parcelyn_thumbs; DELETE FROM parcelyn.parcelyn_files;");
    std::error_code ignored;
    std::filesystem::remove_all(area(), ignored);
  }

  std::deque<call> calls_;
  std::map<std::string, std::string> served_;
};

mail_world* world = nullptr;

void close_world() {
  if (world) world->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!world) {
    applog::remove_sink(applog::console_sink());  // refused answers are expected by the thousand
    // In memory where there is such a file system: every input commits many times.
    if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    world = new mail_world;
    world->open();
    std::atexit(close_world);
  }
  world->run(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
