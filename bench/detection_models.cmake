# Detection model loading (all 87 models of a generated tree) beside read() of the same files,
# and quantizer evaluation per type.
td_bench(detection_models DEPS core_detection_models)
