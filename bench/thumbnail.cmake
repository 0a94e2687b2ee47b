# TurboJPEG (libjpeg-turbo's own API) is the thumbnail peer's decoder and encoder.
td_bench(thumbnail DEPS icache td_opencv turbojpeg)
