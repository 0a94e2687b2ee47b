/*
 * Streams a nested text document piece by piece, keeping nothing but two running counters and a
 * flag for the footer. Construction opens the two outer elements, each frame call appends a
 * self-contained block, and finishing closes the outer elements again. Frames therefore have to be
 * written before finish(), which does not stop later calls from writing.
 */
#include "production/core/general/io/rich_meta_data_writer.hpp"

#include <cmath>

namespace {

constexpr char Q = '"';

}  // namespace

Rich_Meta_Data_Writer::Rich_Meta_Data_Writer(std::ostream& out) : out_(out) {
  out_ << "<xml>" << std::endl;
  out_ << "  <rich_meta_data>" << std::endl;
  out_ << "  <input_source category=" << Q << "image_list" << Q << "/>" << std::endl;
}

Rich_Meta_Data_Writer::~Rich_Meta_Data_Writer() { finish(); }

void Rich_Meta_Data_Writer::finish() {
  // Once only: a caller that finishes explicitly and then destroys the writer must not get a
  // second footer.
  if (finished_) return;
  // Set before the output, so that if the stream throws here the destructor does not try the
  // footer again.
  finished_ = true;
  out_ << "  </rich_meta_data>" << std::endl;
  out_ << "</xml>" << std::endl;
}

void Rich_Meta_Data_Writer::write_frame(const std::vector<Rich_Meta_Data_Face>& faces,
                                        std::string name) {
  const int f = frame_index_;
  out_ << "    <input_source index=" << Q << f << Q << " "
       << "name=" << Q << name << Q << " />" << std::endl;
  out_ << "    <frame>" << std::endl;
  out_ << "      <data index=" << Q << f << Q << ">" << std::endl;
  out_ << "      </data>" << std::endl;
  for (const Rich_Meta_Data_Face& face : faces) {
    out_ << "      <object>" << std::endl;
    // Depth 0 is the face's own block; depth 1 only indents the same block by two more spaces
    // inside object_2.
    write_detection(face.detection, 0);
    for (const Rich_Meta_Data_Detection& d : face.detection_by_yaw) {
      out_ << "        <object_2>" << std::endl;
      write_detection(d, 1);
      out_ << "        </object_2>" << std::endl;
    }
    out_ << "      </object>" << std::endl;
  }
  out_ << "    </frame>" << std::endl;
  // Advanced last, because write_detection() reads frame_index_ for the tags of this frame.
  ++frame_index_;
}

void Rich_Meta_Data_Writer::write_detection(const Rich_Meta_Data_Detection& d, int depth) {
  const std::string in(depth == 0 ? "" : "  ");
  // The size in quarter octaves, in single precision.
  const float size = 4.0f * std::log(d.scale_factor) / std::log(2.0f);
  out_ << in << "        <data>" << std::endl;
  out_ << in << "          <confidence detection_confidence=" << Q << d.confidence << Q << "/>"
       << std::endl;
  out_ << in << "          <geometry>" << std::endl;
  out_ << in << "            <native identifier=" << Q << d.model_name << Q << " "
       << "position=" << Q << "x=" << d.x << ",y=" << d.y << Q << " "
       << "rotation=" << Q << "yaw=" << d.yaw << ",pitch=" << d.pitch << ",roll=" << d.roll << Q
       << " "
       << "size=" << Q << size << Q << "/>" << std::endl;
  out_ << in << "          </geometry>" << std::endl;
  out_ << in << "          <tag frame_index=" << Q << frame_index_ << Q << " unique_id=" << Q
       << next_unique_id_ << Q << "/>" << std::endl;
  // One counter serves both depths, so a face with two yaw detections uses three consecutive ids.
  ++next_unique_id_;
  out_ << in << "        </data>" << std::endl;
}
