# Album trees from the library's folders beside raw INSERTs and the albums' dates and thumbnails
# worked out through prepared statements; face deletion with its undo beside raw UPDATEs of the
# deletion flag.
td_bench(ui_library_edits DEPS engine_ui_library)
