# Similarity matrix: a gallery's scores kept up to date face by face, beside one comparison of
# all faces; and the cost of one update as the gallery grows.
td_bench(similarity_matrix DEPS core_recognition Threads::Threads)
