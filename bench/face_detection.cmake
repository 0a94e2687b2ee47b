# The detection queue: queueing and taking photos with 1M queued beside 10k (goal: within 2x a
# photo).
td_bench(face_detection DEPS engine_faces)
