# Recognition models: loading nine realistic-size models beside read() of the same files, the
# pair score beside the plain byte-by-byte reference, and 1 us jobs through the queued job
# runner beside boost::asio::thread_pool.
td_bench(recognition_models DEPS core_recognition_models core_general_threading Boost::boost
         Threads::Threads)
