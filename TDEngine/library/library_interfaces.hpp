// What the library service needs of services that other parts of the engine build: the
// face-detection workers, the per-library recognition thread, the backup connection and the
// processing of file changes.  Each is a small interface here; its own subsystem implements
// it, and the engine installs it at start-up.  Without one the library runs without detection
// (nothing paused or queued), with a recognition service that does nothing (the real one is in
// face_recognition_service.hpp), and with file changes only logged.  The backup manager
// (backup_manager.hpp) is the library's own, made while backup is on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/ui_core/face_detection.hpp"
#include "dba/db_sqlite.hpp"
#include "stdext/binary.hpp"

struct zvr_context_struct;
namespace comm {
class event_pool;
}
namespace dba {
class upgrade_transaction;
}

namespace Logic {

// The recognition service of one open library ("FACEREC"), made when the library opens.
class FaceRecognition {
 public:
  // The library database and the event pool whose library change events it takes.
  using factory =
      std::function<std::shared_ptr<FaceRecognition>(const dba::db_sqlite&, comm::event_pool&)>;

  virtual ~FaceRecognition() = default;
  virtual void stop() = 0;

  // Made through the installed factory; without one, a service that does nothing.
  static std::shared_ptr<FaceRecognition> create(const dba::db_sqlite& db,
                                                 comm::event_pool& events);
  static void set_factory(factory f);

  // The service's memory and heavy work (recognition_state.hpp, face_clustering.hpp,
  // recognition_loading.hpp): touched only by the recognition thread and its job runner.
  struct internal;
  struct job_runner;
  struct face_record;
  struct image_record;
  struct person_record;
  struct loaded_faces;
  struct update_clusters_work;
  struct link_result;
  struct update_faces_work;
  struct update_persons_work;
  using context_ptr = std::shared_ptr<zvr_context_struct>;
  using face_templates = std::map<Data::Lib::FaceId, stdx::binary>;
  using face_list = std::vector<face_record*>;
  using image_faces = std::map<Data::Lib::FaceId, face_record>;
  // A score of two unidentified faces when they are similar enough to share a cluster.
  using pair_scorer = std::function<std::optional<float>(face_record&, face_record&)>;
  // A face's score against a person; none when the person is no suspect for it.
  using person_scorer = std::function<std::optional<float>(face_record&, person_record&)>;
  // Face id → its dirty_sem when chosen; person id → likewise.
  using dirty_faces_map = std::map<Data::Lib::FaceId, std::uint32_t>;
  using stale_persons_map = std::map<Data::Lib::PersonId, std::uint32_t>;

  static unsigned max_unknown_faces();
  static unsigned max_unknown_faces(std::uint32_t ram_mib);
  static std::shared_ptr<loaded_faces> load_faces_with_templates(const dba::db_sqlite& db,
                                                                 std::set<Data::Lib::FaceId>& ids);
  static void add_loaded_faces(const context_ptr& context, loaded_faces& loaded, face_list& added,
                               internal& state);
  static bool cluster_person(person_record& person, const context_ptr& context,
                             const face_templates& faces, Data::Lib::PersonId person_id);
  static std::optional<float> face_pair_score(const context_ptr& context, face_record& a,
                                              face_record& b);
  static void update_clusters(std::optional<dba::upgrade_transaction>& transaction, internal& state,
                              Data::Lib::ImageId image, job_runner& runner);
  static link_result link_with_image(const pair_scorer& score, image_faces& other,
                                     face_list& to_cluster, std::set<Data::Lib::ClusterId>& seen);
  static void write_clusters(Data::Lib::ImageId image, update_clusters_work& work,
                             const dba::db_sqlite& db);
  static void load_unidentified(internal& state, job_runner& runner);
  static void load_people(internal& state, job_runner& runner);
  // Matching faces to people (face_matching.hpp). `score` empty: face_person_score.
  static std::optional<float> face_person_score(face_record& face, person_record& person,
                                                const context_ptr& context);
  static void update_faces(std::optional<dba::upgrade_transaction>& transaction, internal& state,
                           dirty_faces_map& dirty_faces, job_runner& runner,
                           person_scorer score = {});
  static void write_suspects(const dirty_faces_map& dirty_faces, update_faces_work& work,
                             const dba::db_sqlite& db);
  static bool update_persons(std::optional<dba::upgrade_transaction>& transaction, internal& state,
                             stale_persons_map& stale_persons,
                             std::optional<Data::Lib::ImageId> image_limit, job_runner& runner,
                             person_scorer score = {});
  static bool write_person_results(std::optional<Data::Lib::ImageId> image_limit,
                                   update_persons_work& work, const dba::db_sqlite& db);
};

class BackupConnection;
class BackupManager;            // backup_manager.hpp
struct BackupConnectionHandle;  // backup_manager.hpp

}  // namespace Logic
