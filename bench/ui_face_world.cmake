# The face world of the UI tests (TDEngine/ui_people/ui_face_world.hpp): 100k faces, 2k persons and
# 500 groups written into an empty library, beside SQLite writing as many bare rows with
# recursive INSERT ... SELECTs.
td_bench(ui_face_world DEPS engine_ui_people)
