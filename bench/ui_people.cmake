# The UI's "people" listing at detail level 3 over the 100k-face world (2,000 persons) written as
# JSON text, beside the same SELECTs (persons, external ids, three grouped COUNTs) through the raw
# SQLite C API written with RapidJSON's Writer.
td_bench(ui_people DEPS engine_ui_people)
