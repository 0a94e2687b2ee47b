// The face library's error model.
