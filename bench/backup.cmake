# The backup conversation: 100 photos of 3 MiB backed up to an in-process backup server and
# restored from it, beside reading and encrypting the same files in process (with and without
# zlib level 1), `tar cf - | openssl enc`, and decrypting and writing them.
td_bench(backup DEPS engine_backup)
