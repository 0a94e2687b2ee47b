# UI id arrays: 100k integer-form ids read into an id set and written back in the local UI's and
# the run's form, beside a plain std::set<int64_t> of the same array and RapidJSON's Writer
# (header-only, Debian rapidjson-dev) writing the same integers.
td_bench(ui_ids DEPS engine_ui_core)
