# Raw-image conversions beside OpenCV's cvtColor.
td_bench(raw_image DEPS zentrova_raw_image td_opencv)
