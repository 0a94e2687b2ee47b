# Template extraction: whole faces (kinds 2 and 3) and the four stage parts of ours, beside
# OpenCV doing the same stage work (warpAffine to the working plane, pyrDown, 4-tap filters).
td_bench(template_extraction DEPS core_recognition td_opencv)
