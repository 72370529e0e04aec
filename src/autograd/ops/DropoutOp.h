#pragma once
// Inverted dropout: out = input * mask in training mode, out = input in evaluation.
//
// Training mode draws a fresh mask at every forward (replays included): per element,
// in row-major order, two outputs x1 then x2 of the generator (the owning layer's
// own when it was given a seed, otherwise the shared one) give
// u = (x1 + x2 * 2^32) * 2^-64 in double precision, and the factor is
// 1 / (1 - p) when u < 1 - p, else 0. Exactly two draws per element, whatever p is.
// Evaluation mode copies the input and leaves the generator and the mask alone.
// backward: input.grad += out.grad * mask (training) or += out.grad (evaluation).
//
// Shapes: input, out and mask N x M. The mode is read through a pointer to the
// owning layer's `training` flag each time the op runs, so the layer must outlive
// the op. p is not checked: p >= 1 (or NaN) zeroes everything, p < 0 keeps every
// element with a factor below 1. The layer's own generator, when there is one,
// must outlive the op, like its flag.
//
// Threads: the mask is drawn on the calling thread, in the order above; applying
// it (and the backward) runs in blocks on the engine threads (ElementBlocks.h).

#include "autograd/Matrix.h"
#include "autograd/Op.h"
#include "autograd/SeededGenerator.h"
#include "autograd/Tensor.h"

namespace varnik::autograd::ops {

class DropoutOp : public Op {
 public:
  DropoutOp(Tensor* input, Tensor* out, const bool* training, float p, SeededGenerator* generator = nullptr)
      : input_(input), out_(out), p_(p), training_(training), generator_(generator) {}
  void forward() override;
  void backward() override;

  // Factors of the last training-mode forward.
  const Matrix& mask() const { return mask_; }

  // What an exporter reads of the recorded op.
  Tensor* input() const { return input_; }
  Tensor* output() const { return out_; }

 private:
  void draw_mask();

  Tensor* input_;
  Tensor* out_;
  float p_;
  const bool* training_;
  // Null: the shared generator.
  SeededGenerator* generator_;
  // Kept between calls.
  Matrix mask_;
};

}  // namespace varnik::autograd::ops
