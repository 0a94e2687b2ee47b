// Test-side writer of recognition model files: one description of a model, written byte for
// byte in either file form, and small valid models to start from. Used by tests, fuzz seeds and
// the benchmark; no trained model is needed anywhere.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "production/core/recognition/models/recognition_feature.hpp"

namespace model_files_testing {

using node_t = Integer_Tree_6::node_t;

// One side of a feature, from which both writers draw. The projection must hold projection_width x
// projection_height values, since both forms store only its bounds, and scales must be as long as
// means, since the older form stores one range for the two.
struct side_description_t {
  std::vector<std::int32_t> first_indices;   // 0-based
  std::vector<std::int32_t> second_indices;  // 0-based
  std::int32_t symbol_offset = 0;
  std::vector<float> means;
  std::vector<float> scales;
  int projection_x = 0, projection_y = 0, projection_width = 0, projection_height = 0;
  std::vector<float> projection;  // row by row
  std::vector<float> magnitude_offsets;
  std::vector<float> magnitude_scales;
  std::int32_t quantizer_flag = 0;  // the older file holds one byte
  std::int32_t ordering_length = 0;
  std::int32_t magnitude_length = 0;
};

// The root is nodes[0], and a node finds its children at its own index plus child_offset. The
// older form writes the normalisation and projection arrays only if their flag is set; the current
// form writes them regardless.
struct feature_description_t {
  std::int32_t aux_0 = 0;
  std::int32_t aux_1 = 0;
  std::uint8_t is_normalized = 0;
  std::uint8_t has_projection = 0;
  float value_offset = 0.0f;
  float value_scale = 1.0f;
  std::vector<node_t> nodes;  // in the current file's layout; a tree (no sharing) for the older
  side_description_t sides[2];
};

using model_description_t = std::vector<std::vector<feature_description_t>>;

// A growing byte buffer. Values go in as they lie in memory, in the host's byte order and without
// alignment padding between them, so only trivially copyable types may be put.
class Bytes {
 public:
  template <typename T>
  void put(const T& value) {
    const auto* p = reinterpret_cast<const unsigned char*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof(T));
  }
  template <typename T>
  void put_all(const std::vector<T>& values) {
    for (const T& v : values) put(v);
  }
  std::vector<unsigned char> bytes;
};

// "full_model.bin"; with misalign the data block starts one byte off, so that no array is
// aligned for its type.
inline std::vector<unsigned char> full_model_bytes(const model_description_t& model,
                                                   bool misalign = false) {
  Bytes head;
  Bytes data;
  if (misalign) data.put<std::uint8_t>(0xEE);
  // Writes an array's count and its position to the head and its values to the data block. The
  // position is taken before the values are appended and counts from the start of that block:
  // after an array of 3 floats at 0, the next one is at 12 (1 and 13 when misaligned).
  auto ref = [&](const auto& values) {
    head.put<std::int32_t>(static_cast<std::int32_t>(values.size()));
    head.put<std::uint32_t>(static_cast<std::uint32_t>(data.bytes.size()));
    data.put_all(values);
  };
  head.put<std::uint32_t>(0x007FD34Eu);
  head.put<std::uint32_t>(0);  // data offset, patched below
  head.put<std::int32_t>(static_cast<std::int32_t>(model.size()));
  for (const auto& stage : model) {
    head.put<std::int32_t>(static_cast<std::int32_t>(stage.size()));
    for (const auto& f : stage) {
      head.put(f.aux_0);
      head.put(f.aux_1);
      head.put(f.is_normalized);
      head.put(f.has_projection);
      head.put(f.value_offset);
      head.put(f.value_scale);
      for (const auto& s : f.sides) {
        head.put(s.symbol_offset);
        head.put(s.ordering_length);
        head.put(s.magnitude_length);
        ref(s.means);
        ref(s.scales);
        head.put<std::int32_t>(s.projection_x);
        head.put<std::int32_t>(s.projection_y);
        // The last column and row are inclusive: x = 0 with width 5 gives 4, and an empty
        // projection at 0 gives -1.
        head.put<std::int32_t>(s.projection_x + s.projection_width - 1);
        head.put<std::int32_t>(s.projection_y + s.projection_height - 1);
        // Only the position is stored here, without a count, so ref does not fit; the size follows
        // from the bounds above.
        head.put<std::uint32_t>(static_cast<std::uint32_t>(data.bytes.size()));
        data.put_all(s.projection);
        ref(s.first_indices);
        ref(s.second_indices);
        ref(s.magnitude_offsets);
        ref(s.magnitude_scales);
        head.put(s.quantizer_flag);
      }
      ref(f.nodes);
    }
  }
  // Model files keep their data block 4-byte aligned (the records before it are not).
  while (head.bytes.size() % 4 != 0) head.put<std::uint8_t>(0);
  // Known only once the head is complete and padded, so it is patched over the placeholder at byte
  // 4. The two flag bytes of a feature make the padding necessary: with one feature the head is 2
  // bytes short of a multiple of 4, with two it needs none.
  const auto offset = static_cast<std::uint32_t>(head.bytes.size());
  std::memcpy(head.bytes.data() + 4, &offset, 4);
  head.bytes.insert(head.bytes.end(), data.bytes.begin(), data.bytes.end());
  return head.bytes;
}

// Writes the subtree at index depth first, with no child offsets: the order of the bytes alone
// gives the structure. A node shared by two parents would be written twice, and a child_offset
// that leads back to the node would recurse without end.
inline void put_older_tree(Bytes& out, const std::vector<node_t>& nodes, int index) {
  const node_t& n = nodes[static_cast<std::size_t>(index)];
  out.put(n.kind);
  // The kind byte is written whole, but only its low two bits select the layout; random_tree sets
  // 0x40 on some symbol branches.
  switch (n.kind & 3) {
    case 0:
      out.put(n.value);
      break;
    case 1:
      out.put(n.count);
      out.put<std::uint8_t>(0x5A);
      out.put(n.value);
      // All child symbols come before the first subtree. A symbol is thus stored by the parent,
      // and those of the root and of a threshold's children are not written at all.
      for (int c = 0; c < n.count; ++c) out.put(nodes[index + n.child_offset + c].symbol);
      for (int c = 0; c < n.count; ++c) put_older_tree(out, nodes, index + n.child_offset + c);
      break;
    case 2:
      out.put<std::uint8_t>(0xA5);
      // Here the count follows the fixed byte, whereas in a symbol branch it precedes it.
      out.put(n.count);
      out.put(n.value);
      for (int c = 0; c < 2; ++c) put_older_tree(out, nodes, index + n.child_offset + c);
      break;
    default:
      // Kind 3 is the kind byte alone; its value is not stored.
      break;
  }
}

// "feature_log_likelihood.bin" of the same description (first stage numbered 1).
inline std::vector<unsigned char> older_model_bytes(const model_description_t& model) {
  Bytes out;
  out.put<std::int32_t>(1);
  out.put<std::int32_t>(static_cast<std::int32_t>(model.size()));
  auto list = [&](const auto& values) {
    out.put<std::int32_t>(static_cast<std::int32_t>(values.size()));
    out.put_all(values);
  };
  // Takes its vector by value, so the 0-based description stays unchanged and can still be written
  // in the current form.
  auto one_based = [](std::vector<std::int32_t> v) {
    for (auto& i : v) i += 1;
    return v;
  };
  for (const auto& stage : model) {
    out.put<std::int32_t>(static_cast<std::int32_t>(stage.size()));
    for (const auto& f : stage) {
      out.put<std::int32_t>(-7);
      out.put(f.aux_0);
      out.put(f.aux_1);
      for (const auto& s : f.sides) {
        list(one_based(s.first_indices));
        list(one_based(s.second_indices));
      }
      for (const auto& s : f.sides) out.put(s.symbol_offset);
      out.put(f.is_normalized);
      if (f.is_normalized != 0) {
        for (const auto& s : f.sides) {
          // The length is stored as an inclusive range that starts at 3, so it comes only from
          // both ends: 5 means give 3 … 7, and 7 - 3 + 1 = 5. The scales follow without a range of
          // their own.
          out.put<std::int32_t>(3);
          out.put<std::int32_t>(3 + static_cast<std::int32_t>(s.means.size()) - 1);
          out.put_all(s.means);
          out.put_all(s.scales);
        }
      }
      out.put(f.has_projection);
      if (f.has_projection != 0) {
        for (const auto& s : f.sides) {
          // Bounds are 1-based and inclusive, rows before columns, unlike the current form: y = 0
          // with height 4 gives 1 … 4.
          out.put<std::int32_t>(s.projection_y + 1);
          out.put<std::int32_t>(s.projection_y + s.projection_height);
          out.put<std::int32_t>(s.projection_x + 1);
          out.put<std::int32_t>(s.projection_x + s.projection_width);
          out.put_all(s.projection);
        }
      }
      // Scale before offset, the reverse of the current form's order.
      out.put(f.value_scale);
      out.put(f.value_offset);
      put_older_tree(out, f.nodes, 0);
      for (const auto& s : f.sides) {
        list(s.magnitude_offsets);
        list(s.magnitude_scales);
        out.put(static_cast<std::uint8_t>(s.quantizer_flag));
      }
      for (const auto& s : f.sides) out.put(s.ordering_length);
      for (const auto& s : f.sides) out.put(s.magnitude_length);
    }
  }
  return out.bytes;
}

// Creates missing parent directories and replaces an existing file. The temporary stream closes at
// the end of its statement, so the file can be reopened once the function returns.
inline void write_file(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Takes plain ints and narrows them to the node's fields. The count is the number of children for
// kind 1 and the threshold for kind 2; child_offset is relative to the node itself.
inline node_t make_node(int kind, int symbol, int count, int value, int child_offset) {
  node_t n;
  n.kind = static_cast<std::uint8_t>(kind);
  n.symbol = static_cast<std::uint8_t>(symbol);
  n.count = static_cast<std::uint8_t>(count);
  n.value = static_cast<std::uint16_t>(value);
  n.child_offset = static_cast<std::uint16_t>(child_offset);
  return n;
}

// A random tree (no shared nodes) that a feature of lengths u and m may carry: symbol branches
// while symbols are left, threshold branches only at positions 1..2m.
inline std::vector<node_t> random_tree(std::mt19937& rng, int u, int m, int max_nodes) {
  // Nodes start as placeholders and are settled in breadth-first order. The open list is a queue
  // read through next, and the loop ends when each queued node has become a branch or a leaf.
  std::vector<node_t> nodes{node_t()};
  std::vector<std::pair<int, int>> open{{0, 0}};  // (node, symbols consumed)
  std::size_t next = 0;
  while (next < open.size()) {
    // A copy, not a reference, because the push_back calls below may move the list's storage.
    const auto [index, position] = open[next++];
    const int room = max_nodes - static_cast<int>(nodes.size());
    const int choice = static_cast<int>(rng() % 4);
    node_t& n = nodes[static_cast<std::size_t>(index)];
    n.value = static_cast<std::uint16_t>(rng());
    const int first = static_cast<int>(nodes.size());
    // Children are appended at the end, so siblings are contiguous and follow their parent: node 2
    // with 6 nodes present gets child_offset 6 - 2 = 4. Room for 4 is asked although at most 3 are
    // added, so max_nodes holds, and a limit of 4 or less leaves a lone leaf.
    if (choice < 2 && position < 2 * u && room >= 4) {
      const int count = 1 + static_cast<int>(rng() % 3);
      // The node must be settled before the children are pushed, since push_back may invalidate
      // the reference n. It keeps the symbol its parent gave it.
      n = make_node(1 | (rng() % 2 ? 0x40 : 0), n.symbol, count, n.value, first - index);
      for (int c = 0; c < count; ++c) {
        // Siblings may draw the same symbol; reference_score then follows the first.
        nodes.push_back(make_node(0, static_cast<int>(rng() % 4), 0, 0, 0));
        open.push_back({first + c, position + 1});
      }
    } else if (choice == 2 && position >= 1 && position <= 2 * m && room >= 2) {
      // A threshold tests magnitude byte position - 1, so positions 1 … 2m stay within the 2m
      // interleaved bytes. It consumes no symbol, hence the children keep the position.
      n = make_node(2, n.symbol, static_cast<int>(rng() % 256), n.value, first - index);
      for (int c = 0; c < 2; ++c) {
        nodes.push_back(make_node(0, 0, 0, 0, 0));
        open.push_back({first + c, position});
      }
    } else {
      n.kind = static_cast<std::uint8_t>(rng() % 5 == 0 ? 3 : 0);
      // The older form stores no value for kind 3, so 0 keeps this node from holding something
      // that form would drop.
      if (n.kind == 3) n.value = 0;
    }
  }
  return nodes;
}

// A valid feature of lengths u and m with small parameter arrays and the given tree.
inline feature_description_t tiny_feature(int u, int m, std::vector<node_t> tree, int seed = 0) {
  feature_description_t f;
  f.aux_0 = 100 + seed;
  f.aux_1 = -seed;
  f.is_normalized = 1;
  f.has_projection = u <= 12 ? 1 : 0;  // at most 12 projected values; longer codes use raw ones
  f.value_offset = 0.25f * static_cast<float>(seed);
  f.value_scale = 0.5f;
  f.nodes = std::move(tree);
  for (int s = 0; s < 2; ++s) {
    auto& side = f.sides[s];
    // One raw value more than the code is long, so the projection is not square: u = 4 maps 5
    // columns to 4 rows.
    const int n = u + 1;
    for (int i = 0; i < n; ++i) {
      // The modulo keeps first indices in 0 … 1919 and second ones in 0 … 23 for any length; seed
      // and side shift them so that mixed-up features or sides show.
      side.first_indices.push_back((seed * 37 + i * 7 + s) % 1920);
      side.second_indices.push_back((i + s + seed) % 24);
      side.means.push_back(0.5f * static_cast<float>(i));
      side.scales.push_back(1.0f + static_cast<float>(i));
    }
    side.symbol_offset = s == 0 ? seed % 7 : 3;
    if (f.has_projection != 0) {
      side.projection_width = n;
      side.projection_height = u;
      for (int i = 0; i < n * u; ++i) side.projection.push_back(static_cast<float>(i % 5) - 2.0f);
    }
    for (int i = 0; i < m; ++i) {
      side.magnitude_offsets.push_back(0.125f * static_cast<float>(i));
      side.magnitude_scales.push_back(2.0f);
    }
    side.quantizer_flag = 7 + s;
    side.ordering_length = u;
    side.magnitude_length = m;
  }
  return f;
}

// stages x features_per_stage tiny features over random trees of up to tree_nodes nodes.
inline model_description_t tiny_model(int stages, int features_per_stage, int tree_nodes,
                                      unsigned seed, int u = 4, int m = 2) {
  // Raw generator output is used throughout, without library distributions, so a seed gives the
  // same model with every standard library.
  std::mt19937 rng(seed);
  model_description_t model(static_cast<std::size_t>(stages));
  int k = 0;
  for (auto& stage : model) {
    for (int i = 0; i < features_per_stage; ++i) {
      // k runs on across stages: 2 stages of 3 features get the seeds 0 … 5 and so differ in their
      // parameters.
      stage.push_back(tiny_feature(u, m, random_tree(rng, u, m, tree_nodes), k++));
    }
  }
  return model;
}

// The pair score spelled out byte by byte, without the fixed buffers.
inline float reference_score(const Recognition_Feature& f, const std::uint8_t* ao,
                             const std::uint8_t* am, const std::uint8_t* bo,
                             const std::uint8_t* bm) {
  // Lengths and symbol offset come from side 0 alone, and the offset is added only to the second
  // template's symbols. With a = 1, b = 4 and offset 254, x is {1, 2}, as 258 wraps to 2.
  const auto& s = f.sides[0];
  std::vector<std::uint8_t> x, y;
  for (int i = 0; i < s.ordering_length; ++i) {
    x.push_back(ao[i]);
    x.push_back(static_cast<std::uint8_t>((bo[i] + s.symbol_offset) % 256));
  }
  for (int i = 0; i < s.magnitude_length; ++i) {
    y.push_back(am[i]);
    y.push_back(bm[i]);
  }
  int node = 0;
  std::size_t i = 0;
  std::uint16_t v = 0;
  for (;;) {
    const auto& n = f.tree.nodes[node];
    if ((n.kind & 3) == 1) {
      // The checked access throws if a tree consumes more than the 2u symbols.
      const std::uint8_t c = x.at(i++);
      int found = -1;
      for (int k = 0; k < n.count && found < 0; ++k) {
        if (f.tree.nodes[node + n.child_offset + k].symbol == c) found = node + n.child_offset + k;
      }
      if (found < 0) {
        // No child matches, so the branch's own value is the result.
        v = n.value;
        break;
      }
      node = found;
    } else if ((n.kind & 3) == 2) {
      // The byte is chosen by the symbols consumed so far: after 3 of them it is y[2]. A byte
      // equal to the threshold takes the second child. With none consumed, i - 1 wraps to a huge
      // index and at() throws.
      node = node + n.child_offset + (y.at(i - 1) < n.count ? 0 : 1);
    } else {
      v = n.value;
      break;
    }
  }
  // The comparison tests demand exact equality, so a rearranged expression could fail them by
  // rounding alone.
  return static_cast<float>(v) * f.value_scale + f.value_offset;
}

}  // namespace model_files_testing
