# 50 12-MP photos uploaded as one set through the photo-set uploader to an in-process upload
# engine, beside making the same derived images and thumbnails directly.
td_bench(hollisant_upload DEPS engine_sharing)
