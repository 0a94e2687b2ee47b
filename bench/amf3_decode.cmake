# Decoding AMF3: json::make_amf3_push_decoder fed in chunks, with and without kept objects,
# beside the JSON text decoder on the same values.
td_bench(amf3_decode DEPS json)
