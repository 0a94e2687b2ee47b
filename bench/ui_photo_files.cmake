# "getPhotoThumbnail" over 1,000 stored thumbnails and "getPhoto" of a cached 2 MB rendering by
# `wrk -c16` on the engine's UI server, beside nginx serving the same bytes as files (wrk and
# nginx-light come from scripts/install-bench-deps.sh).
td_bench(ui_photo_files DEPS engine_ui_people engine_ui_sharing)
