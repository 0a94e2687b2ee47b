// Writes detection model files for tests, fuzz seeds and benchmarks: both file forms byte for
// byte from a model_io::detection_model_data_t, tiny models of the real descriptors whose
// likelihood entries encode their own (stage, feature, cell, bin), and models trees
// <root>/detection/<set>/<name>.<version>/.
//
// A description written in the legacy form must keep that form's conventions: levels and
// reserved values below 256, bands 0..3, projections at (0, 0) with extra_int_2 its width,
// extra_byte_3 = (extra_int_1 >= 0), threshold -1000000 in nodes that are not splits, and
// tree nodes in the reader's order (each node's children one block, appended depth first).
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "production/core/detection/models/detection_model_meta_data.hpp"
#include "production/core/detection/models/model_io.hpp"

namespace model_testing {

using Bytes = std::vector<unsigned char>;

template <typename T>
void put(Bytes& out, const T& value) {
  const auto* p = reinterpret_cast<const unsigned char*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

inline void put_i32(Bytes& out, std::int32_t v) { put(out, v); }

// ---------------------------------------------------------------------------------------------
// "full_model.bin"

class Full_Model_Writer {
 public:
  // misalign: one byte between the stream and the data area, so no array is aligned.
  Bytes write(const model_io::detection_model_data_t& d, bool misalign = false) {
    const auto& features = d.features;
    put_i32(stream_, features.size());
    for (int s = 0; s < features.size(); ++s) {
      put_i32(stream_, features[s].size());
      for (int f = 0; f < features[s].size(); ++f) {
        table(d.likelihood_tables[s][f]);
        feature(features[s][f]);
      }
    }
    Bytes out;
    put<std::uint32_t>(out, model_io::kDetectionModelMagic);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(8 + stream_.size() + (misalign ? 1 : 0)));
    out.insert(out.end(), stream_.begin(), stream_.end());
    if (misalign) out.push_back(0xEE);
    out.insert(out.end(), data_.begin(), data_.end());
    return out;
  }

 private:
  // Appends n elements to the data area (at a 4-byte boundary of it); their offset.
  std::uint32_t blob(const void* p, std::size_t bytes) {
    while (data_.size() % 4 != 0) data_.push_back(0);
    const auto offset = static_cast<std::uint32_t>(data_.size());
    const auto* b = static_cast<const unsigned char*>(p);
    data_.insert(data_.end(), b, b + bytes);
    return offset;
  }

  template <typename T>
  void array(const Array<T>& a) {
    put_i32(stream_, a.size());
    put<std::uint32_t>(stream_, blob(a.data(), sizeof(T) * static_cast<std::size_t>(a.size())));
  }

  void lists(const Array<Array<float>>& l, bool counted) {
    if (counted) put_i32(stream_, l.size());
    for (const Array<float>& a : l) array(a);
  }

  void table(const model_io::likelihood_table_t& t) {
    const Ranged_Array<float>& first = t(t.x_start(), t.y_start());
    for (int v : {t.x_start(), t.y_start(), t.x_end(), t.y_end(), first.start(), first.end_index()})
      put_i32(stream_, v);
    for (int y = t.y_start(); y <= t.y_end(); ++y)
      for (int x = t.x_start(); x <= t.x_end(); ++x)
        put<std::uint32_t>(stream_, blob(t(x, y).data(), 4 * t(x, y).size()));
  }

  void feature(const model_io::detection_feature_t& f) {
    put(stream_, f.tag);
    put(stream_, f.quantizer_type);
    put(stream_, f.correction_dx);
    put(stream_, f.correction_dy);
    put(stream_, f.spare);
    array(f.coefficient_weights);
    array(f.coefficients);
    switch (f.quantizer_type) {
      case 0:
        array(f.scalar.extra_ints);
        lists(f.scalar.thresholds, false);
        break;
      case 1:
        array(f.projected.extra_ints);
        lists(f.projected.thresholds, true);
        lists(f.projected.projections, true);
        break;
      case 6: {
        const model_io::tree_quantizer_t& q = f.tree;
        for (std::uint8_t b : {q.normalize, q.extra_byte_1, q.extra_byte_2, q.extra_byte_3})
          put(stream_, b);
        put(stream_, q.extra_int_1);
        put(stream_, q.extra_int_2);
        const Float_Matrix& p = q.projection;
        for (int v : {p.x_start(), p.y_start(), p.x_end(), p.y_end()}) put_i32(stream_, v);
        std::vector<float> values;
        for (int y = p.y_start(); y <= p.y_end(); ++y)
          for (int x = p.x_start(); x <= p.x_end(); ++x) values.push_back(p(x, y));
        put<std::uint32_t>(stream_, blob(values.data(), 4 * values.size()));
        array(q.means);
        array(q.scales);
        array(q.nodes);
        break;
      }
      default:
        break;  // written as given: the reader must refuse it
    }
  }

  Bytes stream_;
  Bytes data_;
};

inline Bytes full_model_bytes(const model_io::detection_model_data_t& d, bool misalign = false) {
  return Full_Model_Writer().write(d, misalign);
}

// ---------------------------------------------------------------------------------------------
// "features.bin" and "log_likelihood.bin"

template <typename T>
void put_counted(Bytes& out, const Array<T>& a) {
  put_i32(out, a.size());
  for (const T& v : a) put(out, v);
}

inline void put_float_lists(Bytes& out, const Array<Array<float>>& lists) {
  put_i32(out, lists.size());
  for (const Array<float>& l : lists) put_counted(out, l);
}

// 17 bytes; the unused bytes of the level and reserved fields are junk the reader ignores.
inline void put_legacy_coefficient(Bytes& out, const model_io::wavelet_coefficient_t& c) {
  for (unsigned char b : {static_cast<unsigned char>(c.level), (unsigned char)0xA1,
                          (unsigned char)0xA2, (unsigned char)0xA3})
    out.push_back(b);
  out.push_back(static_cast<unsigned char>(3 - c.band));
  put(out, c.y);
  put(out, c.x);
  for (unsigned char b : {static_cast<unsigned char>(c.reserved), (unsigned char)0xB1,
                          (unsigned char)0xB2, (unsigned char)0xB3})
    out.push_back(b);
}

inline void put_legacy_node(Bytes& out, const Array<quantization::it2_node_t>& nodes, int i) {
  const quantization::it2_node_t& n = nodes[i];
  put(out, n.bin);
  out.push_back(static_cast<unsigned char>(n.rank + 1));
  out.push_back(n.kind == 2 ? 1 : 0);
  out.push_back(n.kind == 0 ? 1 : 0);
  if (n.kind == 2) put(out, n.threshold);
  if (n.kind == 0) return;
  out.push_back(n.child_count);
  for (int c = 0; c < n.child_count; ++c)
    out.push_back(static_cast<unsigned char>(nodes[i + n.child_offset + c].label + 1));
  for (int c = 0; c < n.child_count; ++c) put_legacy_node(out, nodes, i + n.child_offset + c);
}

inline Bytes features_bytes(const model_io::detection_model_data_t& d) {
  Bytes out;
  put_i32(out, d.features.size());
  for (const auto& stage : d.features) {
    put_i32(out, stage.size());
    for (const model_io::detection_feature_t& f : stage) {
      put(out, f.tag);
      put_i32(out, 1);  // reserved list a: one value
      put_i32(out, 77);
      put_i32(out, 0);  // reserved list b: empty
      put<std::uint32_t>(out, 0xC0FFEE);
      out.push_back(static_cast<unsigned char>(f.quantizer_type));
      switch (f.quantizer_type) {
        case 0:
          put_float_lists(out, f.scalar.thresholds);
          put_counted(out, f.scalar.extra_ints);
          break;
        case 1:
          put_float_lists(out, f.projected.thresholds);
          put_counted(out, f.projected.extra_ints);
          put_float_lists(out, f.projected.projections);
          break;
        case 6: {
          const model_io::tree_quantizer_t& q = f.tree;
          out.push_back(0x5A);  // ignored
          put_legacy_node(out, q.nodes, 0);
          out.push_back(q.normalize);
          if (q.normalize != 0) {
            put_i32(out, q.means.size());
            for (float v : q.means) put(out, v);
            for (float v : q.scales) put(out, v);
          }
          out.push_back(q.extra_byte_1);
          if (q.extra_byte_1 != 0) {
            put_i32(out, q.projection.height());
            put_i32(out, q.projection.width());
            for (int y = 0; y < q.projection.height(); ++y)
              for (int x = 0; x < q.projection.width(); ++x) put(out, q.projection(x, y));
          }
          out.push_back(q.extra_byte_2);
          put(out, q.extra_int_1);
          break;
        }
        default:
          break;
      }
      put_i32(out, -3);  // reserved point y, x
      put_i32(out, 4);
      put_legacy_coefficient(out, f.spare);
      put(out, f.correction_dy);
      put(out, f.correction_dx);
      put_i32(out, 2);  // reserved flags
      out.push_back(1);
      out.push_back(7);
      put_counted(out, f.coefficient_weights);
      put_i32(out, f.coefficients.size());
      for (const auto& c : f.coefficients) put_legacy_coefficient(out, c);
    }
  }
  return out;
}

inline Bytes log_likelihood_bytes(const model_io::detection_model_data_t& d) {
  Bytes out;
  put_i32(out, d.likelihood_tables.size());
  for (const auto& stage : d.likelihood_tables) {
    put_i32(out, stage.size());
    for (const model_io::likelihood_table_t& t : stage) {
      const Ranged_Array<float>& first = t(t.x_start(), t.y_start());
      for (int v :
           {t.y_start(), t.x_start(), first.start(), t.y_end(), t.x_end(), first.end_index()})
        put_i32(out, v);
      for (int y = t.y_start(); y <= t.y_end(); ++y)
        for (int x = t.x_start(); x <= t.x_end(); ++x)
          for (float v : static_cast<const Array<float>&>(t(x, y))) put(out, v);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Tiny models

// The likelihood entry of (stage, feature, cell, bin), all small: exact in a float.
inline float table_entry(int stage, int feature, int cell, int bin) {
  return static_cast<float>(((stage * 4 + feature) * 16 + cell) * 128 + bin);
}

template <typename T>
Array<T> array_of(std::initializer_list<T> values) {
  Array<T> a(static_cast<int>(values.size()));
  std::copy(values.begin(), values.end(), a.begin());
  return a;
}

// A table of width x height cells at (x0, y0) over bins first..last, entries by table_entry.
inline model_io::likelihood_table_t encoded_table(int stage, int feature, int x0, int y0, int width,
                                                  int height, int first, int last) {
  model_io::likelihood_table_t t;
  t.allocate(x0, y0, width, height);
  for (int y = y0; y < y0 + height; ++y) {
    for (int x = x0; x < x0 + width; ++x) {
      Ranged_Array<float>& cell = t(x, y);
      cell.allocate(first, last);
      const int index = (y - y0) * width + (x - x0);
      for (int b = first; b <= last; ++b) cell[b] = table_entry(stage, feature, index, b);
    }
  }
  return t;
}

inline model_io::wavelet_coefficient_t coefficient(int level, int band, int x, int y) {
  model_io::wavelet_coefficient_t c{};
  c.level = static_cast<std::uint16_t>(level);
  c.reserved = 9;
  c.band = band;
  c.x = x;
  c.y = y;
  return c;
}

// Type 0: one coefficient, thresholds 0, 1, ..., 11.
inline model_io::detection_feature_t scalar_feature() {
  model_io::detection_feature_t f;
  f.tag = 100;
  f.quantizer_type = 0;
  f.correction_dx = 1;
  f.correction_dy = 2;
  f.spare = coefficient(2, 1, 5, 7);
  f.coefficient_weights = array_of<float>({1.5f});
  f.coefficients = array_of({coefficient(1, 2, 3, 5)});
  Array<float> t(12);
  for (int i = 0; i < 12; ++i) t[i] = static_cast<float>(i);
  f.scalar.thresholds = array_of({t});
  f.scalar.extra_ints = array_of({7, -7});
  return f;
}

// Type 1: three coefficients, projections along them, thresholds 0, 1, 2, 3 each.
inline model_io::detection_feature_t projected_feature() {
  model_io::detection_feature_t f;
  f.tag = 101;
  f.quantizer_type = 1;
  f.spare = coefficient(1, 0, 0, 0);
  f.coefficient_weights = array_of<float>({1, 1, 1});
  f.coefficients =
      array_of({coefficient(1, 0, 0, 0), coefficient(2, 1, 1, 0), coefficient(3, 3, 0, 1)});
  const Array<float> t = array_of<float>({0, 1, 2, 3});
  f.projected.thresholds = array_of({t, t.clone(), t.clone()});
  f.projected.projections = array_of(
      {array_of<float>({1, 0, 0}), array_of<float>({0, 1, 0}), array_of<float>({0, 0, 1})});
  f.projected.extra_ints = array_of({3});
  return f;
}

// Type 6 over n = 8 coefficients, identity projection, normalised: the root tests the sign of
// the largest projection: code 0 (projection 0, positive) is leaf bin 1; code 8 (projection
// 0, negative) splits on the second largest magnitude at 0.5 (bins 2, 3); others stop at the
// root (bin 4).
inline model_io::detection_feature_t tree_feature() {
  model_io::detection_feature_t f;
  f.tag = 106;
  f.quantizer_type = 6;
  f.spare = coefficient(3, 2, 1, 1);
  constexpr int n = 8;
  f.coefficient_weights = Array<float>(n);
  f.coefficients = Array<model_io::wavelet_coefficient_t>(n);
  for (int k = 0; k < n; ++k) {
    f.coefficient_weights[k] = 1;
    f.coefficients[k] = coefficient(1 + k % 3, k % 4, k, -k);
  }
  model_io::tree_quantizer_t& q = f.tree;
  constexpr float kNone = -1000000.0f;
  q.nodes = array_of<quantization::it2_node_t>({
      {0, 1, 0, 2, 4, 1, kNone},  // root: sign branch on rank 0
      {0, 0, 0, 0, 1, 0, kNone},  // code 0: leaf
      {8, 2, 1, 2, 0, 1, 0.5f},   // code 8: split on rank 1
      {0, 0, 0, 0, 2, 0, kNone},  // below 0.5
      {0, 0, 0, 0, 3, 0, kNone},  // at or above
  });
  q.normalize = 1;
  q.means = Array<float>(n);
  q.scales = Array<float>(n);
  for (int k = 0; k < n; ++k) {
    q.means[k] = 0;
    q.scales[k] = 1;
  }
  q.extra_byte_1 = 1;
  q.projection.allocate(0, 0, n, n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) q.projection(x, y) = x == y ? 1.0f : 0.0f;
  q.extra_int_2 = n;
  q.extra_byte_2 = 2;
  q.extra_int_1 = 5;
  q.extra_byte_3 = 1;
  return f;
}

// Per descriptor stage: the three features, each with a table of 2 x 1 cells at (1, 2)
// covering the feature's indices.
inline model_io::detection_model_data_t tiny_model(int stages) {
  model_io::detection_model_data_t d;
  d.features = Array<Array<model_io::detection_feature_t>>(stages);
  d.likelihood_tables = Array<Array<model_io::likelihood_table_t>>(stages);
  for (int s = 0; s < stages; ++s) {
    d.features[s] = array_of({scalar_feature(), projected_feature(), tree_feature()});
    d.likelihood_tables[s] =
        array_of({encoded_table(s, 0, 1, 2, 2, 1, 1, 13), encoded_table(s, 1, 1, 2, 2, 1, 1, 125),
                  encoded_table(s, 2, 1, 2, 2, 1, 1, 4)});
  }
  return d;
}

// ---------------------------------------------------------------------------------------------
// Models trees

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

enum class Form { full, legacy, bad_magic_and_legacy, misaligned };

inline std::filesystem::path model_directory(const std::filesystem::path& root,
                                             const Detection_Model_Meta_Data& d) {
  return root / "detection" / d.set_name / d.full_name();
}

// The tiny model of descriptor d, in the given form, in its directory under root.
inline void write_model(const std::filesystem::path& root, const Detection_Model_Meta_Data& d,
                        Form form = Form::full) {
  const std::filesystem::path dir = model_directory(root, d);
  const model_io::detection_model_data_t data = tiny_model(d.stages.count());
  if (form == Form::full || form == Form::misaligned) {
    write_file(dir / "full_model.bin", full_model_bytes(data, form == Form::misaligned));
    return;
  }
  if (form == Form::bad_magic_and_legacy) {
    Bytes bytes = full_model_bytes(data);
    bytes[0] ^= 0xFF;
    write_file(dir / "full_model.bin", bytes);
  }
  write_file(dir / "features.bin", features_bytes(data));
  write_file(dir / "log_likelihood.bin", log_likelihood_bytes(data));
}

// Every compiled-in detection model, in the full form.
inline void write_models_tree(const std::filesystem::path& root) {
  for (const Detection_Model_Meta_Data* d : Detection_Model_Meta_Data::registry()) {
    write_model(root, *d);
  }
}

}  // namespace model_testing
