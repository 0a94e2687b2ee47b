# Gallery groups: the two-level clustering of 10 galleries beside one gallery of all their faces;
# subject ranking beside a loop over a dense copy of the scores.
td_bench(gallery_group DEPS core_gallery_group core_recognition Threads::Threads)
