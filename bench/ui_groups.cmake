# The UI's "groups" listing at detail level 3 (500 groups of 40 members) written as JSON text,
# beside the same two SELECTs through the raw SQLite C API written with RapidJSON's Writer
# (header-only, Debian rapidjson-dev).
td_bench(ui_groups DEPS engine_ui_people engine_ui_sharing)
