# Dynamic values: copy/compare under threads, encode_json beside RapidJSON's Writer (header-only,
# Debian rapidjson-dev), base64 beside OpenSSL's EVP_EncodeBlock/EVP_DecodeBlock.
td_bench(values DEPS json OpenSSL::Crypto)
