td_bench(face_edits DEPS engine_albums engine_data dba SQLite::SQLite3)
