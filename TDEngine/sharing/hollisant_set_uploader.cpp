/*
 * Sends photo sets and invitations to an upload engine over a blocking peer connection. Uploads
 * and invitations take the operation guard, connect, load their images through begin and then go
 * through upload_once, which either reuses a hash remembered in this process or has upload_photos
 * exchange packets and replies one at a time. The state of an exchange sits in the instance, while
 * the hashes of finished sets and the invitation counts are shared by all instances behind one
 * mutex. Commit and rollback send just a hash.
 */
#include "TDEngine/sharing/hollisant_set_uploader.hpp"

#include "TDEngine/base/build_identity.hpp"
#include "TDEngine/peers/peer_manager.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "comm/state.hpp"

namespace Logic {

namespace {

constexpr const char* already_active = "hollisant: Already active";
constexpr std::int64_t invite_limit = 5;

// Sets remembered for this process run, by their exact ids, and invitations counted by address.
struct process_memory {
  std::mutex mutex;
  std::map<HollisantUploader::image_set, std::string> public_set_hashes;
  std::map<HollisantUploader::image_set, std::string> secure_set_hashes;
  std::map<std::string, std::int64_t> invite_tries;
};

process_memory& memory() {
  static process_memory m;
  return m;
}

std::optional<std::string> remembered(std::map<HollisantUploader::image_set, std::string>& sets,
                                      const HollisantUploader::image_set& images) {
  std::lock_guard lock(memory().mutex);
  const auto found = sets.find(images);
  if (found == sets.end()) return std::nullopt;
  // Returned as a copy, since another instance may erase the entry once the lock is gone.
  return found->second;
}

void remember(std::map<HollisantUploader::image_set, std::string>& sets,
              const HollisantUploader::image_set& images, const std::string& hash) {
  std::lock_guard lock(memory().mutex);
  sets.insert_or_assign(images, hash);
}

// The invitation count of `email` after this call.
std::int64_t count_invite(const std::string& email) {
  std::lock_guard lock(memory().mutex);
  return ++memory().invite_tries[email];
}

void forget_set(const std::string& hash) {
  std::lock_guard lock(memory().mutex);
  // Only the hash is known here, so both maps are searched by value.
  for (auto* sets : {&memory().public_set_hashes, &memory().secure_set_hashes})
    std::erase_if(*sets, [&](const auto& entry) { return entry.second == hash; });
}

json::value progress_object(std::size_t photos) {
  json::value p = json::value::make_object();
  p["action"] = json::value("HollisantUpload");
  p["complete"] = json::value(std::int64_t{0});
  p["step"] = json::value("Connecting to Hollisant");
  p["localizationId"] = json::value(std::int64_t{103});
  // Two steps besides the photos, the set's start and the end: with 3 photos the total is 5, the
  // start reports 1, the photos 2 to 4 and the last report in upload 5.
  p["total"] = json::value(static_cast<std::int64_t>(photos + 2));
  return p;
}

// A progress step: "complete" to `complete`, then the copy goes to the UI call on this thread.
void report(json::value& progress, std::int64_t complete, const char* step,
            std::int64_t localization) {
  progress["complete"] = json::value(complete);
  progress["step"] = json::value(step);
  progress["localizationId"] = json::value(localization);
  comm::send_call_status(progress);
}

}  // namespace

// The guard of a public operation: `busy` and the instance's mutex for the whole of it.  busy is
// claimed first, so a second operation fails at once, also one started from inside the first
// (the connection hook) that would otherwise wait on the mutex for good.
class HollisantSetUploader::operation {
 public:
  explicit operation(HollisantSetUploader& uploader) : uploader_(uploader) {
    // When the flag was already set the constructor throws, so no destructor runs and the first
    // operation keeps its claim.
    if (uploader_.busy_.exchange(true)) {
      TD_LOG(applog::INFO) << already_active;
      throw comm::runtime_error(already_active);
    }
    lock_ = std::unique_lock(uploader_.mutex_);
  }
  ~operation() {
    // The mutex is released before the flag, so the next operation to claim the flag finds the
    // mutex free.
    lock_.unlock();
    uploader_.busy_ = false;
  }
  operation(const operation&) = delete;
  operation& operator=(const operation&) = delete;

 private:
  HollisantSetUploader& uploader_;
  std::unique_lock<std::mutex> lock_;
};

std::string HollisantSettings::default_engine_id() { return build_upload_engine(); }
std::string HollisantSettings::default_link_prefix() { return build_upload_link_prefix(); }

HollisantUploader::pointer HollisantSetUploader::create(HollisantSettings settings) {
  // deleter is a friend and can reach the private destructor; a default delete could not.
  return pointer(new HollisantSetUploader(passkey{}, std::move(settings)), deleter{});
}

std::function<HollisantUploader::pointer()> HollisantSetUploader::factory(
    HollisantSettings settings) {
  return [settings = std::move(settings)] { return create(settings); };
}

// images_ is declared before current_, so its end() exists when current_ is set; a new instance
// has no photo to send until begin runs.
HollisantSetUploader::HollisantSetUploader(passkey, HollisantSettings settings)
    : settings_(std::move(settings)), current_(images_.end()) {
  TD_LOG(applog::DEBUG) << "HollisantUploader constructed";
}

HollisantSetUploader::~HollisantSetUploader() {
  TD_LOG(applog::DEBUG) << "HollisantUploader destructed";
}

void HollisantSetUploader::forget_process_state() {
  std::lock_guard lock(memory().mutex);
  memory().public_set_hashes.clear();
  memory().secure_set_hashes.clear();
  memory().invite_tries.clear();
}

PeerConnection::connection_pair HollisantSetUploader::connect() const {
  PeerConnection::connection_pair pair =
      settings_.connect ? settings_.connect(settings_.engine_id)
                        : PeerManager::instance()->get_connection(settings_.engine_id);
  if (!pair.first) {
    TD_LOG(applog::INFO) << no_connection;
    throw comm::connection_failure(no_connection);
  }
  return pair;
}

// Resets the exchange. An empty set hash means that nothing was uploaded, which the link in upload
// and the result of send_invite rely on, so the hash of an earlier set must not survive. Replacing
// images_ invalidates current_, so the iterator has to be set afterwards.
void HollisantSetUploader::begin(const image_set& images, std::string email) {
  email_ = std::move(email);
  set_hash_.clear();
  invite_hash_.clear();
  images_ = images;
  current_ = images_.begin();
}

std::optional<Data::Lib::ImageId> HollisantSetUploader::current() const {
  if (current_ == images_.end()) return std::nullopt;
  return *current_;
}

json::value HollisantSetUploader::upload(const image_set& images) {
  const operation guard(*this);
  json::value progress = progress_object(images.size());
  comm::send_call_status(progress);
  // Connecting comes before begin, so a failed connection leaves the previous exchange's members
  // as they were; an empty set needs a connection too.
  const PeerConnection::connection_pair connection = connect();
  begin(images);
  if (images_.empty())
    TD_LOG(applog::INFO) << "hollisant: No photos present in the set - nothing to upload";
  else
    upload_once(*connection.first, false, progress);
  json::value result = json::value::make_object();
  result["hash"] = json::value(set_hash_);
  result["link"] =
      json::value(set_hash_.empty() ? std::string() : settings_.link_prefix + set_hash_);
  report(progress, static_cast<std::int64_t>(images_.size() + 2), "Upload complete", 102);
  return result;
}

void HollisantSetUploader::upload_photos(PeerConnection& connection, bool is_secure,
                                         json::value& progress) {
  TD_LOG(applog::INFO) << "hollisant: Uploading photos";
  const json::value info = make_set_info_packet(is_secure);
  // send_invite passes an object without "action", which turns the progress reports off.
  const bool reporting = !progress["action"].is_null();
  if (reporting)
    report(progress, progress["complete"].get_integer_or(0) + 1, "Starting photo set upload", 100);
  // This reply has to be read before the first photo packet is built: it supplies the hash that
  // packet carries.
  read_set_info_reply(connection.call_and_wait("startSetUpload", info));
  for (;;) {
    const json::value packet = next_photo_packet();
    if (packet.is_null()) break;
    if (reporting)
      report(progress, progress["complete"].get_integer_or(0) + 1, "Uploading photo(s)", 101);
    read_photo_reply(connection.call_and_wait("uploadPhoto", packet));
  }
  TD_LOG(applog::INFO) << "hollisant: Successfully uploaded " << images_.size()
                       << " photos with setHash = " << set_hash_;
}

void HollisantSetUploader::upload_once(PeerConnection& connection, bool is_secure,
                                       json::value& progress) {
  // Just the map is chosen here, without the lock; its entries are touched under the lock in
  // remembered and remember, so the lock is not held during the network calls.
  auto& sets = is_secure ? memory().secure_set_hashes : memory().public_set_hashes;
  if (const auto hash = remembered(sets, images_)) {
    set_hash_ = *hash;
    TD_LOG(applog::INFO) << "hollisant: Photos were already uploaded with setHash = " << set_hash_;
    return;
  }
  upload_photos(connection, is_secure, progress);
  remember(sets, images_, set_hash_);
}

// Sends the given hash alone and touches no exchange member, so any instance can commit or
// withdraw a set that another one uploaded.
void HollisantSetUploader::withdraw_or_commit(const char* method, const std::string& hash) {
  const operation guard(*this);
  json::value args = json::value::make_object();
  args["hash"] = json::value(hash);
  const PeerConnection::connection_pair connection = connect();
  connection.first->call_and_wait(method, args);
}

void HollisantSetUploader::commit_upload(const std::string& hash) {
  withdraw_or_commit("commitUpload", hash);
}

// forget_set needs only the process mutex and runs outside the guard, so the set is forgotten even
// if this instance is busy and the request is refused.
void HollisantSetUploader::rollback_upload(const std::string& hash) {
  // Forgotten first: a withdrawn set is never handed out again, even when the call fails.
  forget_set(hash);
  withdraw_or_commit("rollbackUpload", hash);
}

json::value HollisantSetUploader::send_invite(const image_set& images, const std::string& email) {
  const operation guard(*this);
  // Counted before connecting, so failed attempts use up tries: calls 1 to 5 go on, call 6 returns
  // null.
  if (const std::int64_t tries = count_invite(email); tries > invite_limit) {
    TD_LOG(applog::INFO) << "hollisant: Tried " << tries << " times to send with hollisant "
                         << "with a maximum of " << invite_limit << " retries."
                         << applog::line_break << "Sending using standard method.";
    return json::value();
  }
  const PeerConnection::connection_pair connection = connect();
  // Ids the library lacks are dropped first, so {3, 7, 9} without 7 is looked up and remembered as
  // {3, 9}.
  begin(existing_images(images), email);
  if (images_.empty()) {
    TD_LOG(applog::INFO) << "hollisant: No photos present in the set - using null set hash";
  } else {
    json::value no_progress = json::value::make_object();
    upload_once(*connection.first, true, no_progress);
  }
  read_invite_reply(connection.first->call_and_wait("sendInvite", make_invite_packet()));
  json::value result = json::value::make_object();
  result["hash"] = json::value(invite_hash_);
  // Also true when a remembered hash was used and no photo went up in this call.
  result["photos_uploaded"] = json::value(!set_hash_.empty());
  return result;
}

}  // namespace Logic
