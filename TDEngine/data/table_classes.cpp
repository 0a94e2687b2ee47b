// The table classes' constructors and destructors.  Made here once, rather than inline in
// every file that opens a table: each constructs and destroys every column of its class, and so
// makes the code of each column type (its virtual functions, their tables and thunks) — nearly
// half of what an engine file that opens tables compiled to when they were inline.

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/fragment_table.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/parcelyn_tables.hpp"
#include "TDEngine/data/transfer_tables.hpp"
#include "TDEngine/data/user_tables.hpp"

namespace Data::Lib {

// The base class differs between tables: albums, faces, persons and the library's groups use
// counted_undo_table, while most others derive from dba::table directly.
Albums::Albums(const dba::db_sqlite& db) : counted_undo_table("main.albums", db) {}
Albums::~Albums() = default;

AlbumsImages::AlbumsImages(const dba::db_sqlite& db) : dba::table("main.album_images", db) {}
AlbumsImages::~AlbumsImages() = default;

// The one class here whose table name comes from the caller, since a library can have several such
// tables. ensure_table_permissions passes a bare name such as "album_perms_1", and the table is
// then found as "main.album_perms_1".
AlbumsPermissions::AlbumsPermissions(const dba::db_sqlite& db, const std::string& full_name)
    : dba::table(full_name, db) {}
AlbumsPermissions::~AlbumsPermissions() = default;

}  // namespace Data::Lib

namespace Data::detail {

// Shared by the library's and the user database's Config. Both use the same table name in their
// own database and differ in the default of val and in the cache type they pass.
config_table::config_table(const dba::db_sqlite& db, const char* val_default,
                           std::type_index cache_type)
    : dba::table("main.config_vars", db), val(*this, "val", val_default), cache_type_(cache_type) {
  // Set in the base, so both configurations have it. RegOutbox, Peers and PeersProfile below set
  // it for themselves.
  set_values_hidden(true);
}
config_table::~config_table() = default;

}  // namespace Data::detail

namespace Data::User {

// Passes the type identity of cache_type as a constructor argument, because the base is an
// ordinary class and not a template on that type.
Config::Config(const dba::db_sqlite& db) : config_table(db, "", typeid(cache_type)) {}
Config::~Config() = default;

}  // namespace Data::User

namespace Data::Lib {

// The inner quotes belong to the argument: read as SQL, it is the four-letter text null, which is
// also JSON's null, and not an SQL NULL.
Config::Config(const dba::db_sqlite& db) : config_table(db, "'null'", typeid(cache_type)) {}
Config::~Config() = default;

Faces::Faces(const dba::db_sqlite& db) : counted_undo_table("main.faces", db) {}
Faces::~Faces() = default;

// The table name is given here, so a PersonsBase and a Persons object both stand for main.persons.
PersonsBase::PersonsBase(const dba::db_sqlite& db) : counted_undo_table("main.persons", db) {}
PersonsBase::~PersonsBase() = default;

// Names no table of its own; changing the name in PersonsBase changes it here too.
Persons::Persons(const dba::db_sqlite& db) : PersonsBase(db) {}
Persons::~Persons() = default;

FaceSuspects::FaceSuspects(const dba::db_sqlite& db) : dba::table("main.face_suspects", db) {}
FaceSuspects::~FaceSuspects() = default;

// Lives in the attached schema "faces", which is distinct from the table main.faces. The schema
// must be attached before the table is used.
ExtractedFaces::ExtractedFaces(const dba::db_sqlite& db) : dba::table("faces.face_extracted", db) {}
ExtractedFaces::~ExtractedFaces() = default;

// Kept in a further attached schema, so register_tables leaves it out when main_only is set, as it
// does the extracted faces.
FaceTemplates::FaceTemplates(const dba::db_sqlite& db)
    : dba::table("templates.face_templates", db) {}
FaceTemplates::~FaceTemplates() = default;

FaceClusters::FaceClusters(const dba::db_sqlite& db) : dba::table("main.face_clusters", db) {}
FaceClusters::~FaceClusters() = default;

ImagesFragments::ImagesFragments(const dba::db_sqlite& db)
    : dba::table("main.image_fragments", db) {}
ImagesFragments::~ImagesFragments() = default;

// Not the same as Data::User::Groups, which stands for main.peer_groups in the user database.
Groups::Groups(const dba::db_sqlite& db) : counted_undo_table("main.groups", db) {}
Groups::~Groups() = default;

PersonsGroups::PersonsGroups(const dba::db_sqlite& db) : dba::table("main.person_groups", db) {}
PersonsGroups::~PersonsGroups() = default;

ExternalPersons::ExternalPersons(const dba::db_sqlite& db)
    : dba::table("main.external_persons", db) {}
ExternalPersons::~ExternalPersons() = default;

NotPersons::NotPersons(const dba::db_sqlite& db) : dba::table("main.not_persons", db) {}
NotPersons::~NotPersons() = default;

Images::Images(const dba::db_sqlite& db) : dba::table("main.images", db) {}
Images::~Images() = default;

ImagesFiles::ImagesFiles(const dba::db_sqlite& db) : dba::table("main.image_files", db) {}
ImagesFiles::~ImagesFiles() = default;

// Here "images" is the schema of an attached file; the photo rows themselves are in the table
// main.images.
ImagesThumbnails::ImagesThumbnails(const dba::db_sqlite& db)
    : dba::table("images.image_thumbnails", db) {}
ImagesThumbnails::~ImagesThumbnails() = default;

// Unlike the other mail tables this one is an undo_table. It passes "_df" itself, as
// Data::User::Groups does, whereas the counted_undo_table classes pass no such argument.
ParcelynEmails::ParcelynEmails(const dba::db_sqlite& db)
    : dba::undo_table("parcelyn.parcelyn_emails", db, "_df") {}
ParcelynEmails::~ParcelynEmails() = default;

ParcelynFiles::ParcelynFiles(const dba::db_sqlite& db)
    : dba::table("parcelyn.parcelyn_files", db) {}
ParcelynFiles::~ParcelynFiles() = default;

// Its file_hash refers to parcelyn_files, a link made in register_tables and not here.
ParcelynThumbnails::ParcelynThumbnails(const dba::db_sqlite& db)
    : dba::table("parcelyn.parcelyn_thumbs", db) {}
ParcelynThumbnails::~ParcelynThumbnails() = default;

// Links mails to files, with one reference to each side.
ParcelynEmailsFiles::ParcelynEmailsFiles(const dba::db_sqlite& db)
    : dba::table("parcelyn.parcelyn_email_files", db) {}
ParcelynEmailsFiles::~ParcelynEmailsFiles() = default;

Transfers::Transfers(const dba::db_sqlite& db) : dba::table("main.transfers", db) {}
Transfers::~Transfers() = default;

// The temp schema belongs to a single SQLite connection, so these rows are not shared with other
// connections and vanish when it closes.
TransfersCurrent::TransfersCurrent(const dba::db_sqlite& db)
    : dba::table("temp.transfers_current", db) {}
TransfersCurrent::~TransfersCurrent() = default;

}  // namespace Data::Lib

namespace Data::User {

// The hidden flag is set in the constructor, so it holds from the moment the object exists, before
// registration.
RegOutbox::RegOutbox(const dba::db_sqlite& db) : dba::table("main.reg_outbox", db) {
  set_values_hidden(true);
}
RegOutbox::~RegOutbox() = default;

Peers::Peers(const dba::db_sqlite& db) : dba::table("main.peers", db) { set_values_hidden(true); }
Peers::~Peers() = default;

PeersProfile::PeersProfile(const dba::db_sqlite& db) : dba::table("main.peer_profile", db) {
  set_values_hidden(true);
}
PeersProfile::~PeersProfile() = default;

// An undo_table as well, while its membership table peers_in_groups is a plain one.
Groups::Groups(const dba::db_sqlite& db) : dba::undo_table("main.peer_groups", db, "_df") {}
Groups::~Groups() = default;

PeersGroups::PeersGroups(const dba::db_sqlite& db) : dba::table("main.peers_in_groups", db) {}
PeersGroups::~PeersGroups() = default;

// Also in the temp schema, so its rows last no longer than the connection.
PeersEngines::PeersEngines(const dba::db_sqlite& db) : dba::table("temp.peer_engines", db) {}
PeersEngines::~PeersEngines() = default;

PeersLibraries::PeersLibraries(const dba::db_sqlite& db) : dba::table("temp.peer_libraries", db) {}
PeersLibraries::~PeersLibraries() = default;

}  // namespace Data::User
