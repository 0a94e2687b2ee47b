# Batch detector frames/s at 1-8 workers beside the serial detector (fixed fake cost, planted
# models at 640 x 480, tracking off and on); no-op jobs/s of the job queue beside a plain
# std::thread pool on std::mutex and std::deque.
td_bench(detector_pipelines DEPS core_detection_threaded td_opencv)
