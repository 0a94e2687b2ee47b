# Photo push to contacts: one 20 MB photo pushed to the fake mail service engine (Python) over
# the direct session, beside `openssl s_server -WWW` / `s_client` copying its ciphertext.
td_bench(vantler_push DEPS engine_ui_people engine_ui_sharing)
