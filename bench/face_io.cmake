# Face library serialisation, assignment, worker pool and JPEG in memory, beside their peers
# (boost::asio::thread_pool, TurboJPEG's tjCompress2).
td_bench(face_io DEPS core_general_io core_general_threading core_types Boost::boost Threads::Threads turbojpeg)
