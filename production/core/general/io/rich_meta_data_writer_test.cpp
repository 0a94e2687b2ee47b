/*
 * Pins the exact text of the rich meta data document by writing to a string stream and comparing
 * the whole output. One test covers a document without frames and a frame without faces; the other
 * sends two frames through the template overload, which converts foreign face records before
 * writing them. The output is compared after the writer's scope has closed, since its destructor
 * may still add the footer.
 */
#include "production/core/general/io/rich_meta_data_writer.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

const char kHeader[] =
    "<xml>\n"
    "  <rich_meta_data>\n"
    "  <input_source category=\"image_list\"/>\n";
const char kFooter[] =
    "  </rich_meta_data>\n"
    "</xml>\n";

TEST(Rich_Meta_Data_Writer, EmptyDocumentAndEmptyFrame) {
  std::ostringstream out;
  { Rich_Meta_Data_Writer writer(out); }
  EXPECT_EQ(out.str(), std::string(kHeader) + kFooter);

  std::ostringstream framed;
  {
    Rich_Meta_Data_Writer writer(framed);
    // The explicit vector type selects the overload that takes finished records; a bare {} would
    // not name which overload is meant.
    writer.write_frame(std::vector<Rich_Meta_Data_Face>{}, "a.jpg");
    writer.finish();  // the destructor adds no second footer
  }
  EXPECT_EQ(framed.str(), std::string(kHeader) +
                              "    <input_source index=\"1\" name=\"a.jpg\" />\n"
                              "    <frame>\n"
                              "      <data index=\"1\">\n"
                              "      </data>\n"
                              "    </frame>\n" +
                              kFooter);
}

// The detector's records, as the template overload reads them.
struct Detected {
  // The field order differs from Rich_Meta_Data_Detection on purpose of the conversion: of() picks
  // fields by name, while the initialisers below fill this struct by position.
  float x, y, confidence, scale_factor;
  std::string model_name;
  float yaw, pitch, roll;
};
struct Face {
  Detected detection;
  std::vector<Detected> detection_by_yaw;
};

TEST(Rich_Meta_Data_Writer, FramesWithFacesAndPerYawDetections) {
  Array<Face> first(1);
  // The quote, < and & in the model name must come out unescaped, and 1/3 appears as 0.333333
  // because the stream prints six significant digits by default. Scale factor 2 becomes size 4.
  first[0].detection = {10.5f, 20, 0.875f, 2.0f, "front\"<&", 0, -5.25f, 1.0f / 3};
  // Scale factor 0.5 lies below 1, so the expected size is negative, -4. This detection takes
  // unique id 2, directly after its face.
  first[0].detection_by_yaw = {{11, 21, 0.5f, 0.5f, "left", -30, 0, 0}};
  Array<Face> second(1);
  // A confidence of 3 passes through unchecked, and without yaw detections no object_2 element is
  // expected. The unique id continues at 3 although the frame index moves to 2.
  second[0].detection = {1, 2, 3, 1.0f, "m", 0, 0, 0};

  std::ostringstream out;
  {
    Rich_Meta_Data_Writer writer(out);
    writer.write_frame(first, "one");
    writer.write_frame(second, "two");
  }
  const std::string expected =
      std::string(kHeader) +
      "    <input_source index=\"1\" name=\"one\" />\n"
      "    <frame>\n"
      "      <data index=\"1\">\n"
      "      </data>\n"
      "      <object>\n"
      "        <data>\n"
      "          <confidence detection_confidence=\"0.875\"/>\n"
      "          <geometry>\n"
      "            <native identifier=\"front\"<&\" position=\"x=10.5,y=20\" "
      "rotation=\"yaw=0,pitch=-5.25,roll=0.333333\" size=\"4\"/>\n"
      "          </geometry>\n"
      "          <tag frame_index=\"1\" unique_id=\"1\"/>\n"
      "        </data>\n"
      "        <object_2>\n"
      "          <data>\n"
      "            <confidence detection_confidence=\"0.5\"/>\n"
      "            <geometry>\n"
      "              <native identifier=\"left\" position=\"x=11,y=21\" "
      "rotation=\"yaw=-30,pitch=0,roll=0\" size=\"-4\"/>\n"
      "            </geometry>\n"
      "            <tag frame_index=\"1\" unique_id=\"2\"/>\n"
      "          </data>\n"
      "        </object_2>\n"
      "      </object>\n"
      "    </frame>\n"
      "    <input_source index=\"2\" name=\"two\" />\n"
      "    <frame>\n"
      "      <data index=\"2\">\n"
      "      </data>\n"
      "      <object>\n"
      "        <data>\n"
      "          <confidence detection_confidence=\"3\"/>\n"
      "          <geometry>\n"
      "            <native identifier=\"m\" position=\"x=1,y=2\" "
      "rotation=\"yaw=0,pitch=0,roll=0\" size=\"0\"/>\n"
      "          </geometry>\n"
      "          <tag frame_index=\"2\" unique_id=\"3\"/>\n"
      "        </data>\n"
      "      </object>\n"
      "    </frame>\n" +
      kFooter;
  EXPECT_EQ(out.str(), expected);
}

}  // namespace
