# Template comparison: one model's block cascade on one core beside a plain score_pair loop,
# compare_templates on every core, and cv::batchDistance (Hamming, one thread) on the same bytes.
td_bench(template_comparison DEPS core_recognition td_opencv Boost::boost Threads::Threads)
