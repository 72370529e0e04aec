/*
 * Formats a tensor as a header with shape and gradient flag, followed by its values in aligned
 * columns. It works in two passes, since the common column width is known only once every element
 * has been turned into text.
 */
#include "bindings/TensorRepr.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace varnik::bindings {

std::string tensor_repr(const autograd::Tensor& tensor) {
  const autograd::Matrix& m = tensor.data;
  std::ostringstream out;
  out << "Tensor(shape=(" << m.rows() << ", " << m.cols()
      << "), requires_grad=" << (tensor.requires_grad ? "True" : "False") << ")\n";
  // An empty matrix, such as 0 by 3, ends after the header and its newline.
  if (m.size() == 0) return out.str();

  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(m.size()));
  std::size_t width = 0;
  for (int64_t k = 0; k < m.size(); ++k) {
    // A fresh stream for each element keeps its text separate, so its length can be measured.
    std::ostringstream element;
    element << m.data()[k];
    texts.push_back(element.str());
    width = std::max(width, texts.back().size());
  }
  for (int64_t i = 0; i < m.rows(); ++i) {
    if (i > 0) out << '\n';
    for (int64_t j = 0; j < m.cols(); ++j) {
      if (j > 0) out << ' ';
      // The texts follow the row-major storage: in a 2 by 3 matrix, row 1, column 2 is entry 1 * 3
      // + 2 = 5.
      const std::string& text = texts[static_cast<std::size_t>(i * m.cols() + j)];
      // With "1" and "-2.5" the width is 4, so "1" gets three leading spaces. The subtraction
      // cannot wrap around, as width is the maximum of all sizes.
      out << std::string(width - text.size(), ' ') << text;
    }
  }
  return out.str();
}

}  // namespace varnik::bindings
