# A transfer start's records for 5,000 peer photos with two faces each (photos, faces and
# transfer rows, one transaction) beside the same INSERTs through the raw SQLite C API.
td_bench(ui_transfers DEPS engine_ui_sharing)
