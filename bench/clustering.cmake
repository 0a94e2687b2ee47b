# Clustering: a gallery's subject clustering beside alglib's average-linkage clustering, a gallery
# clustered after real comparisons on 4 workers (CPU over wall of each phase), and the overlap
# merge of cluster lists beside boost::disjoint_sets.
find_path(ALGLIB_INCLUDE_DIR ap.h PATH_SUFFIXES libalglib REQUIRED)
find_library(ALGLIB_LIBRARY alglib REQUIRED)
td_bench(clustering DEPS core_recognition core_clustering ${ALGLIB_LIBRARY} Boost::boost)
target_include_directories(clustering_bench SYSTEM PRIVATE ${ALGLIB_INCLUDE_DIR})
