# Peak memory of a 40 MiB "getPhoto" reply served over JSON and AMF3, streamed beside loaded
# whole, with the file's size.
td_bench(streamed_reply DEPS comm)
