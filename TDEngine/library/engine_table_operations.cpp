/*
 * Connects the data layer to the running engine. Refusals from the data layer become RPC
 * exceptions, an album purge reaches the open library, and pictures made while serving a read are
 * stored on the event loop. The install function hands over one operations object and two posters,
 * and the data layer calls back through them.
 */
#include "TDEngine/library/engine_table_operations.hpp"

#include <boost/asio/post.hpp>
#include <functional>
#include <memory>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/library/library.hpp"
#include "TDEngine/library/library_detail.hpp"
#include "applog/logger.hpp"
#include "comm/event_pool.hpp"
#include "comm/exception.hpp"

namespace Logic {

void EngineTableOperations::refuse_edit(const std::string& message) {
  throw comm::data_error(message);
}

void EngineTableOperations::refuse_missing(const std::string& message) {
  throw comm::not_found_error(message);
}

dba::undo_table::purge_pre_function EngineTableOperations::albums_purge_function(
    const dba::db_sqlite& db) {
  const std::shared_ptr<Library::detail> library = Library::current();
  // The purge may concern a database other than the open library's; then there is nobody to tell
  // and the function is empty.
  if (!library || library->db().state() != db.state()) return {};
  // Held weakly so that a pending purge does not keep a closed library alive.
  const std::weak_ptr<Library::detail> weak = library;
  return [weak](const dba::undo_table::row_ids& rows) {
    if (const std::shared_ptr<Library::detail> open = weak.lock()) open->albums_purged(rows);
  };
}

namespace {

// Work deferred by a read (a thumbnail or face crop made while serving it) is stored later on
// the event loop; a failure there is only logged, the reader already has its answer.
void post_to_event_loop(const char* what, std::function<void()> save) {
  // The handler keeps only the pointer `what`, so it must outlive the call, as the string literals
  // below do.
  boost::asio::post(comm::global_event_pool().pool().get_io_service(), [what, save] {
    try {
      save();
    } catch (const std::exception& e) {
      TD_LOG(applog::WARNING) << what << ": exception: " << e.what();
    }
  });
}

}  // namespace

void install_engine_table_operations() {
  Data::Lib::set_table_operations(std::make_shared<EngineTableOperations>());
  Data::Lib::ImagesThumbnails::set_save_poster(
      [](std::function<void()> save) { post_to_event_loop("ImageThumbnails", std::move(save)); });
  Data::Lib::ExtractedFaces::set_background_poster(
      [](std::function<void()> save) { post_to_event_loop("ExtractedFaces", std::move(save)); });
}

}  // namespace Logic
