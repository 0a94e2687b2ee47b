td_bench(album_tree DEPS engine_albums engine_data dba SQLite::SQLite3)
