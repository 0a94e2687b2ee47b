// Small galleries for Similarity_Matrix tests: faces named by number, scores from a table.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "production/core/recognition/similarity_matrix.hpp"

namespace similarity_testing {

inline Recognizer recognizer_of(recognition::Recognizer_Type type) {
  return Recognizer(Recognition_Model_Group(Array<const Recognition_Model*>(0), type), 1, false);
}

// A face with one template of the frontal type (scorable) or none; its string is its number.
inline Object face(int number, bool with_templates = true) {
  Object f;
  f.string = std::to_string(number);
  if (with_templates) {
    f.templates.append(Recognition_Template());
    f.template_type = recognition::kFrontal22B;
  }
  return f;
}

// Scores by face number (smaller number first); pairs not listed hold no value.
using score_table_t = std::map<std::pair<int, int>, float>;

inline Similarity_Matrix::block_scorer_t table_scorer(const score_table_t& table) {
  return [table](const Recognizer&, const Array<const Object*>& rows,
                 const Array<const Object*>& columns, Sparse_Matrix& block, bool symmetric) {
    for (int u = 0; u < rows.size(); ++u) {
      for (int w = symmetric ? u + 1 : 0; w < columns.size(); ++w) {
        const int a = std::stoi(rows[u]->string);
        const int b = std::stoi(columns[w]->string);
        auto found = table.find({std::min(a, b), std::max(a, b)});
        if (found != table.end()) block.set(u, w, found->second);
      }
    }
  };
}

}  // namespace similarity_testing
