/*
 * Implements the Adam update over two moment matrices per parameter, held in lists that run
 * parallel to the registered parameters and are matched to them by position. Registering
 * parameters zeroes the moments and the step count; loading a state fills them instead, and
 * adopting parameters then attaches tensors without clearing them. A step first checks that
 * moments and parameters fit, computes the bias terms once, and passes blocks of elements to the
 * routing's update, with weight decay applied to either the values or the gradients on the way.
 */
#include "core/Adam.h"

#include "autograd/ArgumentChecks.h"
#include "autograd/ElementBlocks.h"
#include "autograd/Vectorize.h"
#include "core/AdamRouting.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace varnik::core {
namespace {

// Elements per block of decayed gradients, which live on the stack.
constexpr int64_t kDecayBlock = 256;

OSTREL_VECTOR_CLONES void scale_all(float* __restrict w, int64_t n, float factor) {
  for (int64_t k = 0; k < n; ++k) w[k] = w[k] * factor;
}

OSTREL_VECTOR_CLONES void decayed_gradients(const float* __restrict w, const float* __restrict g,
                                            float* __restrict out, int64_t n, float weight_decay) {
  for (int64_t k = 0; k < n; ++k) out[k] = std::fmaf(weight_decay, w[k], g[k]);
}

// The update with g + weight_decay * w (fused) in place of g, block by block: the
// parameter's gradient itself is left as it is.
int64_t update_with_decayed_gradients(const AdamRouting& routing, float* w, float* m, float* v, const float* g,
                                      int64_t n, float weight_decay) {
  float decayed[kDecayBlock];
  int64_t special = 0;
  // The one stack buffer is refilled for each block, so 600 elements run as 256, 256 and 88.
  for (int64_t start = 0; start < n; start += kDecayBlock) {
    const int64_t length = std::min(kDecayBlock, n - start);
    decayed_gradients(w + start, g + start, decayed, length, weight_decay);
    special += routing.update(w + start, m + start, v + start, decayed, length);
  }
  return special;
}

// base^exponent (exponent >= 0) by repeated squaring, in double precision.
double power(double base, int32_t exponent) {
  double result = 1.0;
  // Exponent 5 is binary 101: the result takes base, skips base^2, then takes base^4. Exponent 0
  // skips the loop and gives 1.
  for (auto e = static_cast<uint32_t>(exponent); e != 0; e >>= 1) {
    if (e & 1u) result *= base;
    base *= base;
  }
  return result;
}


}  // namespace

Adam::Adam(float learning_rate, float beta1, float beta2, float epsilon, float weight_decay,
           bool decoupled_weight_decay)
    : Adam("Adam", learning_rate, beta1, beta2, epsilon, weight_decay, decoupled_weight_decay) {}

// `who` is the class name used in argument errors, so a derived optimiser can report its own.
Adam::Adam(const char* who, float learning_rate, float beta1, float beta2, float epsilon, float weight_decay,
           bool decoupled_weight_decay)
    : Optimizer(who, learning_rate),
      beta1_(beta1),
      beta2_(beta2),
      epsilon_(epsilon),
      weight_decay_(weight_decay),
      decoupled_weight_decay_(decoupled_weight_decay) {
  // A beta of 1 would keep 1 - beta^t at 0, and step divides by that term for beta2.
  autograd::require_in_half_open(who, "beta1", beta1, 0.0f, 1.0f);
  autograd::require_in_half_open(who, "beta2", beta2, 0.0f, 1.0f);
  autograd::require_non_negative(who, "eps", epsilon);
  autograd::require_non_negative(who, "weight_decay", weight_decay);
}

void Adam::set_parameters(const std::vector<Tensor*>& params) {
  require_present(params, "Adam.set_parameters");
  // Everything that can allocate is built in locals and swapped in at the end, so a failure leaves
  // the previous registration, moments and step count intact.
  std::vector<Tensor*> registered = params;
  std::vector<Matrix> first;
  std::vector<Matrix> second;
  first.reserve(params.size());
  second.reserve(params.size());
  for (const Tensor* w : params) {
    first.push_back(Matrix::zeros(w->data.rows(), w->data.cols()));
    second.push_back(Matrix::zeros(w->data.rows(), w->data.cols()));
  }
  parameters_.swap(registered);
  first_moments_.swap(first);
  second_moments_.swap(second);
  step_count_ = 0;
  state_loaded_ = false;
}

void Adam::adopt_parameters(const std::vector<Tensor*>& params) {
  // A state saved before any parameters were registered holds nothing to resume.
  if (first_moments_.empty()) {
    set_parameters(params);
    return;
  }
  // The step count and moments are kept here. Counts and shapes are not compared until
  // require_state_fits runs in the next step.
  require_present(params, "Adam.adopt_parameters");
  Optimizer::set_parameters(params);
}

// Must pass before step takes raw pointers: step walks the moments by the parameter's size, so a
// smaller moment matrix would be overrun. The list sizes come first because the loop indexes all
// three lists with one i.
void Adam::require_state_fits() const {
  if (first_moments_.size() != parameters_.size() || second_moments_.size() != parameters_.size()) {
    throw std::runtime_error("Adam.step: the loaded optimizer state holds " + std::to_string(first_moments_.size()) +
                             " moment pairs but " + std::to_string(parameters_.size()) +
                             " parameters are registered");
  }
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    const Matrix& w = parameters_[i]->data;
    if (first_moments_[i].same_shape(w) && second_moments_[i].same_shape(w)) continue;
    // The same mismatch has two causes: a loaded state made for other shapes, or a tensor whose
    // data changed shape after registration. The flag picks the matching error.
    if (state_loaded_) {
      throw std::runtime_error("Adam.step: the loaded optimizer state does not fit parameter " + std::to_string(i) +
                               ": its moments are " + shape_text(first_moments_[i]) + ", the parameter is " +
                               shape_text(w));
    }
    throw std::invalid_argument("Adam.step: parameter " + std::to_string(i) + " is " + shape_text(w) +
                                " but was " + shape_text(first_moments_[i]) + " when registered");
  }
}

void Adam::step() {
  require_state_fits();
  require_gradients("Adam.step");
  // Held at the maximum: beta^t has underflowed to 0 long before, so the bias
  // terms no longer change.
  if (step_count_ < std::numeric_limits<int32_t>::max()) ++step_count_;
  // Reset before the early return, so a step without parameters reports 0 and not the previous
  // step's count.
  exact_updates_ = 0;
  if (parameters_.empty()) return;

  // The count is at least 1 here, so neither term is 0 at the first step: betas 0.9 and 0.999 give
  // c1 = 0.1 and c2 = 0.001, hence a factor 1 / c2 of about 1000.
  const float c1 = static_cast<float>(1.0 - power(beta1_, step_count_));
  const float c2 = static_cast<float>(1.0 - power(beta2_, step_count_));
  const AdamRouting routing({beta1_, beta2_, learning_rate_, epsilon_, c1, 1.0f / c2});
  // Decoupled decay shrinks the values before the update; the factor is formed in
  // double precision and rounded once.
  const bool decay_values = weight_decay_ != 0.0f && decoupled_weight_decay_;
  const bool decay_gradients = weight_decay_ != 0.0f && !decoupled_weight_decay_;
  const auto shrink = static_cast<float>(1.0 - static_cast<double>(learning_rate_) * weight_decay_);
  // Blocks of one parameter count their special elements together; the sum of
  // whole numbers does not depend on the order the blocks end in.
  std::atomic<int64_t> special{0};
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    Tensor& w = *parameters_[i];
    // A frozen parameter gets no decay and its moments stand still, while the shared step count
    // still advances.
    if (!w.requires_grad || w.data.size() == 0) continue;
    float* values = w.data.data();
    float* m = first_moments_[i].data();
    float* v = second_moments_[i].data();
    const float* g = w.grad.data();
    autograd::for_element_blocks(w.data.size(), autograd::kMinHeavyBlock, [&](int64_t begin, int64_t end) {
      const int64_t n = end - begin;
      if (decay_values) scale_all(values + begin, n, shrink);
      const int64_t count =
          decay_gradients
              ? update_with_decayed_gradients(routing, values + begin, m + begin, v + begin, g + begin, n,
                                              weight_decay_)
              : routing.update(values + begin, m + begin, v + begin, g + begin, n);
      if (count != 0) special.fetch_add(count, std::memory_order_relaxed);
    });
  }
  exact_updates_ = special.load(std::memory_order_relaxed);
}

void Adam::save_state(BinaryWriter& out) {
  out.write<int32_t>(step_count_);
  // Only the first moments carry shapes; load_state reuses them for the second, so the order
  // written here must match the order read there.
  out.write_shaped(first_moments_);
  for (const Matrix& m : second_moments_) out.write_floats(m);
}

void Adam::load_state(BinaryReader& in) {
  const auto step_count = in.read<int32_t>("the step count");
  // A count of -1 would become 0 in the next step, making c2 zero and 1 / c2 infinite.
  if (step_count < 0) in.malformed("negative step count " + std::to_string(step_count));
  std::vector<Matrix> first = in.read_shaped("moment pairs", "first moment");
  std::vector<Matrix> second;
  second.reserve(first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    second.push_back(in.read_floats(first[i].rows(), first[i].cols(), "second moment " + std::to_string(i)));
  }

  // Members change only after every read has succeeded, so a truncated file leaves the current
  // state usable.
  step_count_ = step_count;
  first_moments_.swap(first);
  second_moments_.swap(second);
  state_loaded_ = true;
}

}  // namespace varnik::core
