# The UI album listing with its counts beside raw SELECTs; query objects counted beside
# hand-written SQL.
td_bench(ui_albums DEPS engine_ui_people engine_ui_sharing)
