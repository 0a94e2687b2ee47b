/*
 * Installs the table operations whose two refusals throw the engine's own exception types, and
 * moves the saving of thumbnails onto the event pool.
 */
#include "TDEngine/logic/engine_table_operations.hpp"

#include <boost/asio/post.hpp>
#include <memory>

#include "TDEngine/data/image_tables.hpp"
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

void install_engine_table_operations() {
  Data::Lib::set_table_operations(std::make_shared<EngineTableOperations>());
  // Thumbnails made while serving one are stored later on the event loop.
  Data::Lib::ImagesThumbnails::set_save_poster([](std::function<void()> save) {
    // The handler keeps its own copy of the save, which outlives this call, and catches its
    // exceptions because one leaving a posted handler would come out of the io_service's run call.
    boost::asio::post(comm::global_event_pool().pool().get_io_service(), [save] {
      try {
        save();
      } catch (const std::exception& e) {
        TD_LOG(applog::WARNING) << "ImageThumbnails: exception: " << e.what();
      }
    });
  });
}

}  // namespace Logic
