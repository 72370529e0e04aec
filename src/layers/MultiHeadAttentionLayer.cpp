/*
 * Applies self-attention by chaining two dense layers around one attention op. forward splits each
 * row into tokens, projects them to q, k and v, attends, projects back and restores the row
 * layout. The token count of the first successful forward is kept in length_ and binds later
 * calls.
 */
#include "layers/MultiHeadAttentionLayer.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/ArgumentChecks.h"
#include "autograd/ops/AttentionOp.h"
#include "layers/TensorFunctions.h"

#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace varnik::layers {

using autograd::Tensor;

namespace {

constexpr const char* kLayer = "MultiHeadAttentionLayer";

// Both minimum checks come before the remainder, which would otherwise divide by zero. Width 12
// with 4 heads passes; width 10 with 4 heads throws.
int checked_embed_dim(int embed_dim, int num_heads) {
  autograd::require_at_least(kLayer, "embed_dim", embed_dim, 1);
  autograd::require_at_least(kLayer, "num_heads", num_heads, 1);
  if (embed_dim % num_heads != 0) {
    throw std::invalid_argument(std::string(kLayer) + ": num_heads must divide embed_dim, got embed_dim " +
                                std::to_string(embed_dim) + " and num_heads " + std::to_string(num_heads));
  }
  // The in-projection has 3 * embed_dim columns, a size like any other.
  if (embed_dim > std::numeric_limits<int>::max() / 3) throw std::bad_alloc();
  return embed_dim;
}

int64_t checked_length(int64_t length) {
  autograd::require_at_least(kLayer, "length", length, 0);
  return length;
}

// No seed stays no seed. The sum is unsigned, so the largest seed wraps to 0.
std::optional<uint32_t> next_seed(std::optional<uint32_t> seed) {
  if (!seed) return std::nullopt;
  return *seed + 1u;
}

}  // namespace

// embed_dim_ is declared first, so its checks finish before 3 * embed_dim is computed as an int
// and before either dense layer is built.
MultiHeadAttentionLayer::MultiHeadAttentionLayer(int embed_dim, int num_heads, bool causal,
                                                 std::optional<uint32_t> seed, int64_t length)
    : embed_dim_(checked_embed_dim(embed_dim, num_heads)),
      num_heads_(num_heads),
      causal_(causal),
      length_(checked_length(length)),
      in_proj_(embed_dim, 3 * embed_dim, seed),
      out_proj_(embed_dim, embed_dim, next_seed(seed)) {}

Tensor* MultiHeadAttentionLayer::forward(Tensor* input) {
  autograd::Tape& tape = *autograd::get_active_tape();
  Tensor& x = require_input(input, kLayer);
  const int64_t cols = x.data.cols();
  if (cols == 0 || cols % embed_dim_ != 0) {
    throw std::invalid_argument("MultiHeadAttentionLayer.forward: input has " + std::to_string(cols) +
                                " columns, expected a positive multiple of embed_dim " + std::to_string(embed_dim_));
  }
  // Skipped while length_ is 0, meaning not fixed yet. With width 8 and length 3, only 24 columns
  // pass.
  if (length_ != 0 && cols != length_ * embed_dim_) {
    throw std::invalid_argument("MultiHeadAttentionLayer.forward: input has " + std::to_string(cols) +
                                " columns, expected " + std::to_string(length_ * embed_dim_) + " (" +
                                std::to_string(length_) + " tokens, fixed by the first forward)");
  }
  const int64_t length = cols / embed_dim_;
  // One token per row lets a dense layer treat every token alike: N x 24 at width 8 becomes 3N x
  // 8, then 3N x 24 after the projection.
  Tensor* qkv = in_proj_.forward(reshape(x, -1, embed_dim_));
  Tensor* heads = tape.alloc_tensor(autograd::arena_extent(qkv->data.rows()), embed_dim_, qkv->requires_grad);
  // The rows no longer show where a sequence ends, so the op is given the token count.
  tape.run_op(std::make_shared<autograd::ops::AttentionOp>(qkv, heads, length, num_heads_, causal_));
  Tensor* out = reshape(*out_proj_.forward(heads), -1, cols);
  // Stored last, so a first forward that throws leaves the length open.
  length_ = length;
  return out;
}

// In-projection tensors come first, then the out-projection's.
std::vector<Tensor*> MultiHeadAttentionLayer::parameters() {
  std::vector<Tensor*> all = in_proj_.parameters();
  for (Tensor* t : out_proj_.parameters()) all.push_back(t);
  return all;
}

// The prefixes keep the two dense layers' equal parameter names from colliding in the map.
std::map<std::string, Tensor*> MultiHeadAttentionLayer::named_parameters() {
  std::map<std::string, Tensor*> named;
  for (const auto& [name, t] : in_proj_.named_parameters()) named.emplace("in_proj." + name, t);
  for (const auto& [name, t] : out_proj_.named_parameters()) named.emplace("out_proj." + name, t);
  return named;
}

}  // namespace varnik::layers
