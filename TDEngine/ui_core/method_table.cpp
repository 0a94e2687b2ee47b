/*
 * Lists the UI methods and turns an incoming name into its handler. The constructor enters each
 * name with a placeholder handler; the first find() closes the table, which runs the registrars,
 * and their bind() calls reach bind_row(), which puts the real handlers in place. After that the
 * map no longer changes, so lookups read it without a lock. Registrars must therefore be added
 * before the first lookup, and a binding that does not fit its row throws std::logic_error.
 */
#include "TDEngine/ui_core/method_table.hpp"

#include <utility>

#include "TDEngine/ui_core/ui.hpp"
#include "comm/error_text.hpp"
#include "json/utf8_text.hpp"

namespace Logic {

namespace {

constexpr auto A = conversation_kind::any_ui;
constexpr auto L = conversation_kind::local_ui;
constexpr auto V = result_kind::value;
constexpr auto P = result_kind::puller;
constexpr auto O = result_kind::object;
constexpr auto I = result_kind::integer;

// Guards the registrar list and closing_. As a local static it exists from its first use, so
// registrars can also be added while other static objects are still being initialised.
std::mutex& registrar_mutex() {
  static std::mutex m;
  return m;
}

// "a=b=c" gives three names, and a text without "=" gives one. The views point into `names`, which
// must outlive them; the rows use string literals.
std::vector<std::string_view> split_names(const char* names) {
  std::vector<std::string_view> result;
  std::string_view rest(names);
  for (;;) {
    const auto at = rest.find('=');
    // Without a further "=" the position is npos, and substr() then takes all that is left.
    result.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) return result;
    rest.remove_prefix(at + 1);
  }
}

// What a row answers until a handler is bound to it: the conversation check, then the error.
comm::state::handler unbound_handler(conversation_kind conversation) {
  // The check is the same as in a bound handler, so binding a row does not change who can call it:
  // a conversation of the wrong kind gets method_not_found either way.
  return [conversation](comm::state& s, const json::value&) -> json::value_puller {
    const bool fits = conversation == conversation_kind::any_ui
                          ? dynamic_cast<UI*>(&s) != nullptr
                          : dynamic_cast<LocalUI*>(&s) != nullptr;
    if (!fits) throw comm::method_not_found();
    throw std::runtime_error("not implemented");
  };
}

// The request headers an HTTP call carries beside its arguments.
constexpr std::string_view k_http_headers = "HTTP-Headers";

// Walks the value depth first and stops at the first invalid text.
bool holds_only_utf8(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return json::is_valid_utf8(v.get_string().view());
    case json::kind::array:
      for (const json::value& e : v.get_array())
        if (!holds_only_utf8(e)) return false;
      return true;
    case json::kind::object:
      // Member names count as text too, at every depth.
      for (const auto& [key, member] : v.get_object())
        if (!json::is_valid_utf8(key.view()) || !holds_only_utf8(member)) return false;
      return true;
    // Other kinds, such as numbers and null, are accepted without a look inside.
    default:
      return true;
  }
}

}  // namespace

void MethodTable::check_text_arguments(const json::value& args) {
  const auto refuse = [](std::string_view name) {
    // The name can itself be the invalid text, so it passes through quotable_name() before it
    // enters the message.
    throw comm::malformed_call("argument '" + comm::quotable_name(name) + "' is not valid UTF-8");
  };
  // Without an object there is no argument name to report, so the whole value is called "args".
  if (!args.is_object()) {
    if (!holds_only_utf8(args)) refuse("args");
    return;
  }
  for (const auto& [key, member] : args.get_object()) {
    // The headers are passed over whole, but only at the top level; a member of that name deeper
    // inside an argument is checked like the rest.
    if (key.view() == k_http_headers) continue;
    if (!json::is_valid_utf8(key.view()) || !holds_only_utf8(member)) refuse(key.view());
  }
}

// Names stand here as resolve_name() produces them. A name written with a dot could not be found,
// since a lookup removes the dots. Each name may occur once in the whole table, aliases included,
// or building the table throws.
const std::vector<MethodTable::row>& MethodTable::ui_rows() {
  static const std::vector<row> rows = {
      // UI service core
      {"version", A, V},
      {"bgAsync", A, V},
      {"bgCall", A, V},
      {"bgEnd", A, V},
      {"bgGet", A, V},
      {"arrayOpen", A, P},
      {"arraySlice", A, P},
      {"arrayClose", A, V},
      {"arrayCompare", A, V},
      {"queryBegin", L, P},
      {"queryPage", L, P},
      {"querySwitch", L, P},
      {"queryState", L, V},
      {"queryEnd", L, V},
      {"ProcessingStatus", A, V},
      {"GetStatus", A, V},
      {"undo=undeleteAlbum=undeleteAlbums=undeleteFace=undeleteFaces=undeletePerson="
       "undeletePersons=undeleteGroup=undeleteGroups=unaddItemsToAlbum=unreorderPhotosInAlbum="
       "unmergePersons",
       L, V},
      {"pauseProcessing", L, V},
      {"resumeProcessing", L, V},
      {"getEngineStatus", L, I},
      // libraries, photos and albums
      {"libraryGetState", L, V},
      {"librarySetState", L, V},
      {"suggestLibrary", L, V},
      {"getLibraries", L, V},
      {"openLibrary", L, V},
      {"createLibrary", L, V},
      {"mergeLibrary", L, V},
      {"updateLibrary", L, P},
      {"deleteItems=deleteAlbum=deleteAlbums=deleteFace=deleteFaces=deletePerson=deletePersons="
       "deleteGroup=deleteGroups",
       L, V},
      {"albumTypes", A, V},
      {"albums", A, V},
      {"albumsCounts", A, V},
      {"newAlbum", L, V},
      {"renameAlbum", L, V},
      {"addItemsToAlbum=setAlbumParent=addPhotosToAlbum", L, V},
      {"removePhotosFromAlbum", L, V},
      {"reorderPhotosInAlbum", L, V},
      {"setAlbumThumbnail", L, V},
      {"createAlbumsFromAlbum", L, V},
      {"createAlbumsFromFilesystem", L, V},
      {"copy", L, V},
      {"albumsGetPermissions", L, V},
      {"albumsGetEntityPermissions", L, V},
      {"albumsSetPermissions", L, V},
      {"photos", A, P},
      {"photosCounts", A, V},
      {"photoSummary", A, V},
      {"photosByDate", A, V},
      {"isPhotoInSearch", A, V},
      {"getPhoto", A, P},
      {"getPhotoThumbnail", A, V},
      {"duplicateImages", A, V},
      {"setPhotoManipulation", L, V},
      {"setPhotoDate", L, V},
      {"editPhotoCaption", L, V},
      {"queuePhotosForDetection", L, V},
      {"setHidden", L, V},
      {"importPhotos", L, V},
      {"importPhotosFromDirectory", L, V},
      {"recordAdDisplayTime", L, V},
      {"recordAdClicked", L, V},
      {"openPath", L, V},
      {"launchOstelyn", L, V},
      {"getSystemInfo", L, V},
      {"getExternalDevices", L, V},
      {"getDeviceItems", L, V},
      // faces, people and groups
      {"getUnreviewedIdentities", A, V},
      {"getFaceDetails", A, V},
      {"facesCounts", A, V},
      {"getFace", A, V},
      {"newFace", L, V},
      {"editFace", L, V},
      {"assignFaces", L, V},
      {"addPersonToPhoto", L, V},
      {"assignPersonToFaces", L, V},
      {"setNotPerson", L, V},
      {"unsetNotPerson", L, V},
      {"updateTagPosition", L, V},
      {"setEyeCoordinates", L, V},
      {"setRecognitionParameters", L, V},
      {"getRecognitionStatus", L, V},
      {"people", A, V},
      {"peopleCounts", A, V},
      {"newPerson=addPerson", L, V},
      {"editPerson", L, V},
      {"setPersonThumbnail", L, V},
      {"mergePersons", L, V},
      {"groups", A, V},
      {"groupsCounts", A, V},
      {"newGroup", L, V},
      {"renameGroup", L, V},
      {"setGroupThumbnail", L, V},
      {"addPersonToGroup=addPersonsToGroup", L, V},
      {"removePersonFromGroup=removePersonsFromGroup", L, V},
      {"movePersonsBetweenGroups=movePersonBetweenGroups", L, V},
      // accounts, sharing and transfers
      {"logPath", L, V},
      {"getConfig", L, V},
      {"setConfig", L, V},
      {"getLibraryConfig", L, V},
      {"setLibraryConfig", L, V},
      {"getRegistration", L, V},
      {"setRegistration", L, V},
      {"getRemoteAccessConfig", L, V},
      {"login", L, V},
      {"getEmailConfirmationStatus", L, V},
      {"reserveUsername", L, V},
      {"setRemoteAccessConfig", L, V},
      {"submitSupportRequest", L, V},
      {"regAccountGet", L, V},
      {"regAccountSet", L, V},
      {"regEmailGet", L, V},
      {"regEmailPrimary", L, V},
      {"regEmailAdd", L, V},
      {"regEmailConfirm", L, V},
      {"regEmailRemove", L, V},
      {"callRadida", L, V},
      {"getBackupConfig", L, V},
      {"setBackupConfig", L, V},
      {"restorePhotos", L, V},
      {"unrestorePhotos", L, V},
      {"getBackupInstances", L, V},
      {"restoreLibraryAndMerge", L, V},
      {"getZoneAds=getAd=getSSL", L, V},
      {"parcelynEmails", A, V},
      {"parcelynGetThumbnail", A, V},
      {"parcelynAcceptFiles", A, V},
      {"parcelynDeleteEmails", A, V},
      {"emailSendPhotos", A, V},
      {"emailSetConfig", A, V},
      {"emailGetConfig", A, O},
      {"emailGetSent", A, O},
      {"vantlersGet", L, V},
      {"vantlersGetProfilePhoto", L, V},
      {"vantlersInvite", L, V},
      {"vantlersChangeState", L, V},
      {"vantlersRemove", L, V},
      {"vantlersPushPhotos", L, V},
      {"vantlersGroupsGet", L, V},
      {"vantlersGroupsNew", L, V},
      {"vantlersGroupsRename", L, V},
      {"vantlersGroupsRemove", L, V},
      {"vantlersGroupsAddVantlers", L, V},
      {"vantlersGroupsRemoveVantlers", L, V},
      {"peerLibraries", L, V},
      {"peerAlbumTypes", L, V},
      {"peerAlbums", L, V},
      {"peerPhotos", L, V},
      {"peerFaces", L, V},
      {"peerPeople", L, V},
      {"peerGetThumbnail", L, V},
      {"peerGetPhoto", L, V},
      {"peerArrayOpen", L, V},
      {"peerArrayClose", L, V},
      {"peerArraySlice", L, V},
      {"peerArrayCompare", L, V},
      {"transferGet", L, V},
      {"transferAll", L, V},
      {"transferStart", L, V},
      {"transferChangeState", L, V},
      {"transferRemove", L, V},
      {"hollisantUpload", L, V},
      {"hollisantSave", L, V},
      {"hollisantCancel", L, V},
      // Called as "sharing.getInstances" and "sharing.deactiveInstance".
      {"sharingGetInstances", L, V},
      {"sharingDeactiveInstance", L, V},
  };
  return rows;
}

MethodTable::MethodTable(std::vector<row> rows, std::vector<registrar> registrars)
    : rows_(std::move(rows)), registrars_(std::move(registrars)) {
  // The loop must go over rows_, since the parameter has been moved from. The entries keep
  // pointers to these rows, which stay valid because rows_ is const and the table cannot be
  // copied.
  for (const row& r : rows_) {
    for (std::string_view name : split_names(r.names)) {
      const bool fresh =
          entries_.emplace(std::string(name), entry{&r, false, unbound_handler(r.conversation)})
              .second;
      // emplace() leaves an existing entry alone, so a false result means that an earlier row, or
      // this one, already has the name.
      if (!fresh) throw std::logic_error("method listed twice: " + std::string(name));
    }
  }
}

MethodTable& MethodTable::ui() {
  // UI::register_methods comes first in the list, so its bindings are made before those of added
  // registrars.
  static MethodTable table(ui_rows(), {&UI::register_methods});
  return table;
}

void MethodTable::add_ui_registrar(registrar r) {
  MethodTable& t = ui();
  // close() copies the list under the same lock, so a registrar is either in that copy or refused
  // here.
  std::lock_guard<std::mutex> lock(registrar_mutex());
  // Tests closing_ and not closed_: once the list has been copied, a registrar added while the
  // others still run would never be called.
  if (t.closing_.load()) throw std::logic_error("method table is closed");
  t.registrars_.push_back(std::move(r));
}

// "sharing.getInstances" splits into "sharing" and "getInstances"; the second becomes
// "GetInstances", and the result is "sharingGetInstances". A name without dots comes back
// unchanged.
std::string MethodTable::resolve_name(std::string_view incoming) {
  std::string result;
  result.reserve(incoming.size());
  bool first_part = true;
  for (;;) {
    const auto dot = incoming.find('.');
    std::string part(incoming.substr(0, dot));
    // Only the bytes a to z are changed, whatever the locale. Empty parts add nothing: "a..b"
    // gives "aB".
    if (!first_part && !part.empty() && part[0] >= 'a' && part[0] <= 'z') {
      part[0] = static_cast<char>(part[0] - 'a' + 'A');
    }
    result += part;
    if (dot == std::string_view::npos) return result;
    incoming.remove_prefix(dot + 1);
    first_part = false;
  }
}

void MethodTable::bind_row(std::string_view name, conversation_kind conversation,
                           result_kind result, comm::state::handler handler) {
  // closed_ is still false while close() runs the registrars, so their bindings pass. Testing
  // closing_ here would refuse them all.
  if (closed_.load()) throw std::logic_error("method table is closed");
  const auto it = entries_.find(name);
  if (it == entries_.end()) throw std::logic_error("unknown method: " + std::string(name));
  const row& r = *it->second.source;
  // For example, "getEngineStatus" is a local row with an integer result, so a handler taking UI&
  // or returning a JSON value is refused.
  if (r.conversation != conversation || r.result != result) {
    throw std::logic_error("handler kind does not fit method: " + std::string(name));
  }
  // The whole row is checked before anything is changed, so a refused binding leaves it as it was.
  for (std::string_view alias : split_names(r.names)) {
    if (entries_.find(alias)->second.bound)
      throw std::logic_error("method bound twice: " + std::string(name));
  }
  for (std::string_view alias : split_names(r.names)) {
    entry& e = entries_.find(alias)->second;
    // Copied for each alias; a move would take the handler away from the names that follow.
    e.handler = handler;
    e.bound = true;
  }
}

void MethodTable::close() {
  // The registrars run from a copy, without the lock. One that calls add_ui_registrar() then gets
  // the "closed" error and does not deadlock on the mutex.
  std::vector<registrar> registrars;
  {
    std::lock_guard<std::mutex> lock(registrar_mutex());
    closing_.store(true);
    registrars = registrars_;
  }
  for (const registrar& r : registrars) r(*this);
  // Set last: a thread that reads true goes straight to the map, so every handler has to be in
  // place by then.
  closed_.store(true);
}

// Threads that arrive during the first call wait in call_once, so none of them sees a half-bound
// table. A registrar must not look up a name in the table being closed, because that would enter
// the same call_once again.
comm::state::handler MethodTable::find(std::string_view incoming) {
  // Closed once, on the first call; later calls need only see that it was.
  if (!closed_.load()) std::call_once(once_, [this] { close(); });
  const auto it = entries_.find(resolve_name(incoming));
  // An unknown name gives an empty handler, which the caller has to test for. A listed name that
  // nobody bound gives a handler that throws when called.
  if (it == entries_.end()) return {};
  return it->second.handler;
}

}  // namespace Logic
