# Network foundations: event-pool post-to-dispatch latency and throughput beside raw asio::post
# onto an io_context run by one thread, and connection deflate (level 1, batches, a sync flush per
# message) beside the same calls made on raw zlib.
td_bench(comm DEPS comm)
