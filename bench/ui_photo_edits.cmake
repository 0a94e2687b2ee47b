# The UI's photo import beside a plain copy loop; the photo edit beside the image library's own
# decode, turn, scale and encode.
td_bench(ui_photo_edits DEPS engine_ui_people engine_ui_sharing)
