# Album trees from the library's folders beside raw INSERTs and the albums' dates and thumbnails
# worked out through prepared statements; face deletion with its undo beside prepared statements
# writing the same rows (marks, dirty_sem, soft-delete count, the persons' pictures).
td_bench(ui_library_edits DEPS engine_ui_library)
