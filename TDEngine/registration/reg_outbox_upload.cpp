// The outbox upload of the registration connection: documents as their log text, the engine's
// log files as gzip streams, each item in chunks, one call in flight per run.
#include <filesystem>
#include <sstream>

#include "TDEngine/data/user_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/base/app_options.hpp"
#include "TDEngine/registration/deflate_file_reader.hpp"
#include "TDEngine/base/file_log.hpp"
#include "TDEngine/registration/reg_connection.hpp"
#include "TDEngine/peers/reg_support.hpp"
#include "applog/file_sink.hpp"
#include "applog/logger.hpp"
#include "dba/transaction.hpp"
#include "json/stream_settings.hpp"

namespace Logic {

// Sends the outbox to the server one file at a time, as a chain of replies. start_file_upload
// picks a file and issues "startFileUpload", file_upload_reply answers each reply with the next
// chunk, and upload_next drops the file's rows and starts on the next one. The reply handlers
// share this context while m_upload only observes it, so a run is live for as long as a handler
// holds it, and the hold token goes with it. Rows stay until their file is finished or given up,
// so a closing connection leaves them queued.
struct RegConnection::upload_context {
  hold_token hold;
};

namespace {

void drop_rows(const std::string& file_name) {
  const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
  dba::unique_transaction t(*db);
  Data::User::RegOutbox outbox(*db);
  remove_outbox_file(outbox, file_name);
  t.commit();
}

// A log-file row names one plain file of the log folder: no folder part, no way out of it.
bool plain_name(const std::string& name) {
  // The length 3 keeps the NUL in the set: read as a plain C string, the literal would end before
  // it and a name like "a\0b" would pass.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

enum class log_file_state { ok, not_found, invalid };

// The name is checked before it is joined to the folder, so "../x" never reaches the file system.
// An error from exists() also counts as not_found.
log_file_state check_log_file(const std::filesystem::path& directory, const std::string& name) {
  if (!plain_name(name)) return log_file_state::invalid;
  std::error_code ec;
  const std::filesystem::path path = directory / name;
  if (!std::filesystem::exists(path, ec)) return log_file_state::not_found;
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  // Links are resolved on both sides: an entry of the log folder that links to /other/x has the
  // parent /other and is invalid, while a log folder that is itself reached by a link still
  // matches. The first ec belongs to the file, the second to the folder.
  if (ec || real.parent_path() != std::filesystem::canonical(directory, ec) || ec ||
      !std::filesystem::is_regular_file(real, ec)) {
    return log_file_state::invalid;
  }
  return log_file_state::ok;
}

}  // namespace

void RegConnection::upload_outbox(hold_token hold) {
  std::unique_lock lock(m_upload_mutex);
  if (m_upload.lock()) return;  // the live run also sends what was queued meanwhile
  auto context = std::make_shared<upload_context>(upload_context{std::move(hold)});
  // With an empty outbox or an exception before any call, the local pointer is the last owner, so
  // the run ends here and a later upload_outbox can begin another.
  m_upload = context;
  try {
    start_file_upload(lock, context);
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << "RegConnection: outbox upload stopped: " << e.what();
  }
}

// The unnamed lock makes the caller show that it holds m_upload_mutex. A file that cannot be sent
// is dropped and the loop tries the next; the first call issued ends the loop.
void RegConnection::start_file_upload(std::unique_lock<std::mutex>&,
                                      const std::shared_ptr<upload_context>& context) {
  const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
  for (;;) {
    std::string file_name;
    json::value document;
    {
      // The block ends the shared transaction before drop_rows asks for a unique one.
      dba::shared_transaction read(*db);
      Data::User::RegOutbox outbox(*db);
      if (outbox.select() == 0) return;  // the run ends with its last handler
      file_name = outbox.file_name.get();
      // A row without file_data names a log file; otherwise the row carries the document itself.
      if (!outbox.file_data.is_null()) document = outbox.file_data.get();
    }
    // Made with the outbox name, without ".gz", since reader->name() is what drop_rows gets later.
    auto reader = std::make_shared<deflate_file_reader>(file_name);
    json::value args = json::value::make_object();
    if (!document.is_null()) {
      // The log's text form, so secret-named members never leave masked.
      std::ostringstream text;
      text << json::indent_unit("  ") << document;
      reader->open_text(text.str());
      args["Filename"] = json::value(file_name);
      args["Complete"] = json::value(true);
    } else {
      const std::shared_ptr<applog::file_sink> sink = file_logger();
      if (!sink) {
        TD_LOG(applog::ERROR) << "RegConnection: cannot upload file (logger not set): "
                              << file_name;
        // Without the drop, the next select() could find the same row again and the loop would not
        // get past it.
        drop_rows(file_name);
        continue;
      }
      const log_file_state state = check_log_file(sink->directory(), file_name);
      if (state != log_file_state::ok) {
        TD_LOG(applog::WARNING) << (state == log_file_state::not_found
                                        ? "RegConnection: cannot upload file (not found): "
                                        : "RegConnection: cannot upload file (invalid name): ")
                                << file_name;
        drop_rows(file_name);
        continue;
      }
      try {
        reader->open_file((sink->directory() / file_name).string());
      } catch (const std::exception& e) {
        TD_LOG(applog::WARNING) << "RegConnection: cannot upload file (" << e.what()
                                << "): " << file_name;
        drop_rows(file_name);
        continue;
      }
      args["Filename"] = json::value(file_name + ".gz");
      // The log file still being written goes out as incomplete, older ones as complete.
      args["Complete"] = json::value(file_name != sink->current_file());
    }
    call_bound("startFileUpload", args,
               [context, reader](RegConnection& self, const json::value& reply) {
                 // The null handle marks the first reply, whose "data" supplies the real one.
                 self.file_upload_reply(context, json::value(), reader, reply);
               });
    TD_LOG(applog::DEBUG) << "RegConnection: startFileUpload call issued";
    return;
  }
}

void RegConnection::upload_next(const std::shared_ptr<upload_context>& context,
                                const std::string& done) {
  std::unique_lock lock(m_upload_mutex);
  // Dropped before the next pick, or the same file would be chosen again. The lock is taken here,
  // so the caller must not hold it.
  drop_rows(done);
  start_file_upload(lock, context);
}

// Serves the replies of both calls. For a file of two chunks, the start reply sends chunk 1, its
// reply sends chunk 2 with Complete true, and the reply to that finds at_end() and moves on.
void RegConnection::file_upload_reply(const std::shared_ptr<upload_context>& context,
                                      json::value handle,
                                      const std::shared_ptr<deflate_file_reader>& reader,
                                      const json::value& reply) {
  try {
    // Tested before the code, because a failure caused by closing would otherwise drop the rows.
    if (closing()) {
      // The reply only says the connection went: the rows wait for the next session.
      TD_LOG(applog::DEBUG) << "RegConnection: outbox upload ends with the connection";
      return;
    }
    const std::int64_t code = reply["code"].get_integer();
    if (code != 0) {
      TD_LOG(applog::WARNING) << "RegConnection: file upload call failed (" << code << ") "
                              << reply["error"].get_string().view();
      return upload_next(context, reader->name());
    }
    if (handle.is_null()) handle = reply["data"];
    // A null handle: the server does not take the file.  At the end: the last chunk arrived.
    if (handle.is_null() || reader->at_end()) return upload_next(context, reader->name());
    stdx::binary chunk;
    try {
      // Caught separately: a read error gives up this file only, while the outer catch ends the
      // whole run.
      chunk = reader->read_chunk();
    } catch (const std::exception& e) {
      // Kept in the outbox the file would make every later session try again.
      TD_LOG(applog::WARNING) << "RegConnection: cannot upload file (" << e.what()
                              << "): " << reader->name();
      return upload_next(context, reader->name());
    }
    json::value args = json::value::make_object();
    args["Handle"] = handle;
    args["Data"] = json::value(std::move(chunk));
    // Asked after read_chunk(), so it tells whether the chunk just read was the last.
    args["Complete"] = json::value(reader->at_end());
    call_bound("uploadFileChunk", args,
               [context, handle, reader](RegConnection& self, const json::value& next) {
                 self.file_upload_reply(context, handle, reader, next);
               });
    TD_LOG(applog::DEBUG) << "RegConnection: uploadFileChunk call issued";
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << "RegConnection: outbox upload stopped: " << e.what();
  }
}

}  // namespace Logic
