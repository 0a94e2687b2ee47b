# The face library's context check (zvr_get_settings) beside a plain copy of the record.
td_bench(sdk DEPS zentrova_sdk zentrova_raw_image)
