# "photos" at detail levels 0-2 over 100,000 photos, dispatched and encoded to JSON, beside the
# same SELECT on the SQLite C API written with RapidJSON (and the listing made whole before it is
# encoded, as "photos" answered before it made its records while pulled); a 100-photo album page
# with paths beside one raw SELECT ... LIMIT 100.
td_bench(ui_photo_queries DEPS engine_ui_people engine_ui_sharing)
