# Photo-by-mail receiving against the fake mail service engine (Python, on the fake relay): a
# mail of one 20 MB photo beside `openssl s_server -WWW` / `s_client` copying the same bytes,
# and a mail of 50 small photos beside a bare loop fetching the same blocks.
td_bench(parcelyn DEPS engine_registration)
