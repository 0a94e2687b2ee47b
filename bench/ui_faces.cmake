# The UI's face listing over the 100k-face world (an open array read in 500-face pages, JSON text)
# and its face counts, beside one raw SQLite SELECT written with RapidJSON and five raw COUNTs.
td_bench(ui_faces DEPS engine_ui_people engine_ui_sharing)
