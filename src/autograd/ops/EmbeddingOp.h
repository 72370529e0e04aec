#pragma once
// Table look-up of token ids, with optional learned positions:
//   out[n, p*D : (p+1)*D] = weight[ids[n, p]] (+ positions[p]).
//
// Shapes: ids N x L (whole numbers stored as floats), weight V x D, positions
// P x D with P >= L (or none), out N x (L * D). forward checks every id before
// writing anything: an id that is not a whole number in [0, V) throws
// std::invalid_argument naming the id and its row. backward adds each token's
// block of out.grad into its id's row of weight.grad, and the batch's sum per
// position into positions' rows 0 ... L-1, each only where required; the ids
// get no gradient. The op holds non-owning pointers to
// tensors that must outlive it. Shapes are checked at every call; with unchanged
// shapes nothing is allocated. One thread at a time.

#include "autograd/Op.h"
#include "autograd/Tensor.h"

#include <cstdint>
#include <vector>

namespace varnik::autograd::ops {

class EmbeddingOp : public Op {
 public:
  // positions may be null.
  EmbeddingOp(Tensor* ids, Tensor* weight, Tensor* positions, Tensor* out)
      : ids_(ids), weight_(weight), positions_(positions), out_(out) {}
  void forward() override;
  void backward() override;
  bool gradient_targets(std::vector<Tensor*>& targets) const override;

  // What an exporter reads of the recorded op; positions() may be null.
  Tensor* input() const { return ids_; }
  Tensor* weight() const { return weight_; }
  Tensor* positions() const { return positions_; }
  Tensor* output() const { return out_; }

  // Throws std::invalid_argument "<where>: ..." for the first id of ids that is not
  // a whole number in [0, rows), naming its row and value.
  static void require_ids(const Tensor& ids, int64_t rows, const char* where);

 private:
  void check_shapes(const char* where) const;

  Tensor* ids_;
  Tensor* weight_;
  Tensor* positions_;
  Tensor* out_;
};

}  // namespace varnik::autograd::ops
