# "parcelynAcceptFiles" of 100 received 3 MB photos beside reading, Tiger-hashing and writing the
# same bytes directly (and, for scale, the same with each file synced).
td_bench(email_accept DEPS engine_ui_sharing)
