td_bench(album_tree DEPS engine_data dba SQLite::SQLite3)
