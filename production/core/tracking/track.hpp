// Track: an ended track as the tracker hands it out: its id, copies of its faces in frame order
// (each with its tracked detection filled) and of its kept face images (sharing the JPEG
// bytes). A value owned by the caller.
//
// select_dispersed_faces picks a few recognisable faces of one track spread over its frames,
// starting from the most frontal one.
#pragma once

#include <functional>
#include <vector>

#include "production/core/detection/object.hpp"
#include "production/core/tracking/visual_instance.hpp"

class Template_Extractor;

struct Track {
  explicit Track(int track_id = -1) : id(track_id) {}

  int id;
  std::vector<Object> objects;
  std::vector<Visual_Instance> visual_instances;
};

// Whether a's tracked frame number is smaller than b's.
bool compare_frame_numbers(const Object& a, const Object& b);

// At most max_num_faces copies of the recognisable faces, in frame order: first the one of
// smallest |tracked yaw| (the earlier of equals), then repeatedly the one farthest (in frames)
// from those already chosen (the earlier of equals). It stops early when every face left shares
// a frame with a chosen one, so no face is taken twice.
std::vector<Object> select_dispersed_faces(const std::vector<Object>& faces, int max_num_faces,
                                           const std::function<bool(const Object&)>& recognizable);
// The same with the extractor's judgement (Template_Extractor::is_recognizable_object).
std::vector<Object> select_dispersed_faces(const std::vector<Object>& faces, int max_num_faces,
                                           const Template_Extractor& extractor);
