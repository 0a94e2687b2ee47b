# Registration work items: the outbox chunk reader on a 50 MB log beside zlib's deflate of the
# same bytes in one stream (same level, no flushes), and the library statistics on a library of
# 100,000 photos beside the sixteen statements prepared once on SQLite's C API.
td_bench(reg_work_items DEPS engine_registration SQLite::SQLite3 ZLIB::ZLIB)
