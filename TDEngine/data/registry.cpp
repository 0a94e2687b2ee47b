/*
 * Builds the table objects for a connection, registers them and links their columns. All objects a
 * link needs exist before it is made, since some tables refer to each other in a circle. The
 * shared pointers let a link be added before or after registration: the library does it mostly
 * after, the user database before. Permission tables are the one group whose number depends on
 * stored data, so the configuration object has to exist before they can be found.
 */
#include "TDEngine/data/registry.hpp"

#include <map>
#include <memory>
#include <string>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/fragment_table.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/parcelyn_tables.hpp"
#include "TDEngine/data/transfer_tables.hpp"
#include "TDEngine/data/user_tables.hpp"

namespace Data {
namespace Lib {

// The connection must already have the other files attached when main_only is false, because those
// table names carry the schemas of the attached files.
void register_tables(const dba::db_sqlite& db, bool main_only) {
  auto config = std::make_shared<Config>(db);
  auto albums = std::make_shared<Albums>(db);
  auto album_images = std::make_shared<AlbumsImages>(db);
  auto faces = std::make_shared<Faces>(db);
  auto clusters = std::make_shared<FaceClusters>(db);
  auto suspects = std::make_shared<FaceSuspects>(db);
  auto groups = std::make_shared<Groups>(db);
  auto files = std::make_shared<ImagesFiles>(db);
  auto fragments = std::make_shared<ImagesFragments>(db);
  auto images = std::make_shared<Images>(db);
  auto not_persons = std::make_shared<NotPersons>(db);
  auto person_groups = std::make_shared<PersonsGroups>(db);
  auto persons = std::make_shared<Persons>(db);
  auto external = std::make_shared<ExternalPersons>(db);
  auto transfers = std::make_shared<Transfers>(db);
  for (const std::shared_ptr<dba::table>& t : std::initializer_list<std::shared_ptr<dba::table>>{
           config, albums, album_images, faces, clusters, suspects, groups, files, fragments,
           images, not_persons, person_groups, persons, external, transfers})
    db.register_table(t);

  // The links among the mail tables are made inside this block, as their objects exist only here.
  if (!main_only) {
    db.register_table(std::make_shared<ImagesThumbnails>(db));
    db.register_table(std::make_shared<ExtractedFaces>(db));
    db.register_table(std::make_shared<FaceTemplates>(db));
    auto emails = std::make_shared<ParcelynEmails>(db);
    auto received = std::make_shared<ParcelynFiles>(db);
    auto thumbs = std::make_shared<ParcelynThumbnails>(db);
    auto links = std::make_shared<ParcelynEmailsFiles>(db);
    db.register_table(emails);
    db.register_table(received);
    db.register_table(thumbs);
    db.register_table(links);
    thumbs->file_hash.references(*received);
    links->emailid.references(*emails);
    links->file_hash.references(*received);
  }

  // In a new file the configuration table is not there yet, and reading names from it would fail.
  if (db.table_exists("main", "config_vars")) {
    // The names come as a set, so a table shared by two accounts is registered once. Malformed
    // names are left out with a warning instead of stopping the open.
    for (const std::string& name : config->album_permission_tables()) {
      auto permissions = std::make_shared<AlbumsPermissions>(db, name);
      db.register_table(permissions);
      // Makes the grants follow their album when it is purged; the other references to albums
      // below use the default actions.
      permissions->refer_to(*albums);
    }
  }

  // Temporary tables have their own registration call and no references here.
  db.register_temp_table(std::make_shared<TransfersCurrent>(db));

  // An album's parent is a row of the same table, so the object refers to itself.
  albums->album_parentid.references(*albums);
  albums->thumbid.references(*images);
  album_images->albumid.references(*albums);
  album_images->imageid.references(*images);
  files->imageid.references(*images);
  fragments->imageid.references(*images);
  faces->imageid.references(*images);
  faces->personid.references(*persons);
  faces->clusterid.references(*clusters);
  // Despite its name, suspectid holds the id of a person and not of a face_suspects row.
  faces->suspectid.references(*persons);
  suspects->faceid.references(*faces);
  suspects->personid.references(*persons);
  not_persons->faceid.references(*faces);
  not_persons->personid.references(*persons);
  // A person's thumbnail is a face, while those of albums and groups are images. Together with
  // faces.personid this closes a circle between the two tables.
  persons->thumbid.references(*faces);
  person_groups->personid.references(*persons);
  person_groups->groupid.references(*groups);
  external->personid.references(*persons);
  groups->thumbid.references(*images);
  transfers->transfer_imageid.references(*images);
  // Ties a count, not a reference, to the column: face_count follows the faces rows by their
  // clusterid.
  clusters->face_count.counts(faces->clusterid);
}

}  // namespace Lib

namespace User {

// The references are set on the objects before registration, and the two temporary tables take no
// part in them.
void register_tables(const dba::db_sqlite& db) {
  auto config = std::make_shared<Config>(db);
  auto outbox = std::make_shared<RegOutbox>(db);
  auto peers = std::make_shared<Peers>(db);
  auto profiles = std::make_shared<PeersProfile>(db);
  auto groups = std::make_shared<Groups>(db);
  auto members = std::make_shared<PeersGroups>(db);
  profiles->peerid.references(*peers);
  members->peerid.references(*peers);
  members->groupid.references(*groups);
  for (const std::shared_ptr<dba::table>& t : std::initializer_list<std::shared_ptr<dba::table>>{
           config, outbox, peers, profiles, groups, members})
    db.register_table(t);
  db.register_temp_table(std::make_shared<PeersEngines>(db));
  db.register_temp_table(std::make_shared<PeersLibraries>(db));
}

}  // namespace User
}  // namespace Data
