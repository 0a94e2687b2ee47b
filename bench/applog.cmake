# The logger beside spdlog: a disabled record and an enabled line into a file, 1 and 8 threads.
find_package(spdlog REQUIRED)
td_bench(applog DEPS applog spdlog::spdlog)
