#include "core/Adam.h"

#include "autograd/ArgumentChecks.h"
#include "autograd/Vectorize.h"
#include "core/AdamRouting.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace varnik::core {
namespace {

// Upper bound of one read while loading, so that memory follows the bytes that
// actually arrive rather than a size the stream claims.
constexpr int64_t kLargestReadFloats = int64_t{1} << 16;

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
  for (auto e = static_cast<uint32_t>(exponent); e != 0; e >>= 1) {
    if (e & 1u) result *= base;
    base *= base;
  }
  return result;
}

[[noreturn]] void truncated(const std::string& what) {
  throw std::runtime_error("Adam.load_state: optimizer state is truncated while reading " + what);
}

[[noreturn]] void malformed(const std::string& what) {
  throw std::runtime_error("Adam.load_state: optimizer state is malformed: " + what);
}

void read_exact(std::istream& in, void* destination, int64_t bytes, const std::string& what) {
  if (bytes == 0) return;
  in.read(static_cast<char*>(destination), static_cast<std::streamsize>(bytes));
  if (in.gcount() != bytes) truncated(what);
}

template <typename T>
T read_little_endian(std::istream& in, const std::string& what) {
  using U = std::make_unsigned_t<T>;
  unsigned char bytes[sizeof(T)];
  read_exact(in, bytes, sizeof(T), what);
  U value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<U>(static_cast<U>(bytes[i]) << (8 * i));
  return static_cast<T>(value);
}

template <typename T>
void write_little_endian(std::ostream& out, T value) {
  using U = std::make_unsigned_t<T>;
  const auto bits = static_cast<U>(value);
  unsigned char bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
  out.write(reinterpret_cast<const char*>(bytes), sizeof(T));
}

void write_floats(std::ostream& out, const Matrix& m) {
  if constexpr (std::endian::native == std::endian::little) {
    if (m.size() > 0) out.write(reinterpret_cast<const char*>(m.data()), m.size() * int64_t{sizeof(float)});
  } else {
    for (int64_t k = 0; k < m.size(); ++k) write_little_endian(out, std::bit_cast<uint32_t>(m.data()[k]));
  }
}

Matrix read_floats(std::istream& in, int64_t rows, int64_t cols, const std::string& what) {
  const int64_t count = autograd::checked_element_count(rows, cols);
  std::vector<float> values;
  for (int64_t done = 0; done < count;) {
    const int64_t chunk = std::min(count - done, kLargestReadFloats);
    values.resize(static_cast<std::size_t>(done + chunk));
    read_exact(in, values.data() + done, chunk * int64_t{sizeof(float)}, what);
    done += chunk;
  }
  if constexpr (std::endian::native != std::endian::little) {
    for (float& x : values) {
      auto bits = std::bit_cast<uint32_t>(x);
      bits = (bits >> 24) | ((bits >> 8) & 0xff00u) | ((bits << 8) & 0xff0000u) | (bits << 24);
      x = std::bit_cast<float>(bits);
    }
  }
  Matrix m(rows, cols);
  if (count > 0) std::memcpy(m.data(), values.data(), sizeof(float) * static_cast<std::size_t>(count));
  return m;
}

}  // namespace

Adam::Adam(float learning_rate, float beta1, float beta2, float epsilon, float weight_decay,
           bool decoupled_weight_decay)
    : Adam("Adam", learning_rate, beta1, beta2, epsilon, weight_decay, decoupled_weight_decay) {}

Adam::Adam(const char* who, float learning_rate, float beta1, float beta2, float epsilon, float weight_decay,
           bool decoupled_weight_decay)
    : Optimizer(learning_rate),
      beta1_(beta1),
      beta2_(beta2),
      epsilon_(epsilon),
      weight_decay_(weight_decay),
      decoupled_weight_decay_(decoupled_weight_decay) {
  autograd::require_in_half_open(who, "beta1", beta1, 0.0f, 1.0f);
  autograd::require_in_half_open(who, "beta2", beta2, 0.0f, 1.0f);
  autograd::require_non_negative(who, "eps", epsilon);
  autograd::require_non_negative(who, "weight_decay", weight_decay);
}

void Adam::set_parameters(const std::vector<Tensor*>& params) {
  require_present(params, "Adam.set_parameters");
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

void Adam::require_state_fits() const {
  if (first_moments_.size() != parameters_.size() || second_moments_.size() != parameters_.size()) {
    throw std::runtime_error("Adam.step: the loaded optimizer state holds " + std::to_string(first_moments_.size()) +
                             " moment pairs but " + std::to_string(parameters_.size()) +
                             " parameters are registered");
  }
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    const Matrix& w = parameters_[i]->data;
    if (first_moments_[i].same_shape(w) && second_moments_[i].same_shape(w)) continue;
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
  exact_updates_ = 0;
  if (parameters_.empty()) return;

  const float c1 = static_cast<float>(1.0 - power(beta1_, step_count_));
  const float c2 = static_cast<float>(1.0 - power(beta2_, step_count_));
  const AdamRouting routing({beta1_, beta2_, learning_rate_, epsilon_, c1, 1.0f / c2});
  // Decoupled decay shrinks the values before the update; the factor is formed in
  // double precision and rounded once.
  const bool decay_values = weight_decay_ != 0.0f && decoupled_weight_decay_;
  const bool decay_gradients = weight_decay_ != 0.0f && !decoupled_weight_decay_;
  const auto shrink = static_cast<float>(1.0 - static_cast<double>(learning_rate_) * weight_decay_);
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    Tensor& w = *parameters_[i];
    if (!w.requires_grad || w.data.size() == 0) continue;
    float* values = w.data.data();
    if (decay_values) scale_all(values, w.data.size(), shrink);
    if (decay_gradients) {
      exact_updates_ += update_with_decayed_gradients(routing, values, first_moments_[i].data(),
                                                      second_moments_[i].data(), w.grad.data(), w.data.size(),
                                                      weight_decay_);
    } else {
      exact_updates_ += routing.update(values, first_moments_[i].data(), second_moments_[i].data(), w.grad.data(),
                                       w.data.size());
    }
  }
}

void Adam::save_state(std::ostream& out) {
  write_little_endian(out, step_count_);
  write_little_endian(out, static_cast<uint64_t>(first_moments_.size()));
  for (const Matrix& m : first_moments_) {
    write_little_endian(out, m.rows());
    write_little_endian(out, m.cols());
    write_floats(out, m);
  }
  for (const Matrix& m : second_moments_) write_floats(out, m);
}

void Adam::load_state(std::istream& in) {
  const auto step_count = read_little_endian<int32_t>(in, "the step count");
  if (step_count < 0) malformed("negative step count " + std::to_string(step_count));
  const auto count = read_little_endian<uint64_t>(in, "the number of moment pairs");

  // No reservation from count: every record costs at least 16 bytes, so a claimed
  // count the stream cannot hold ends at the first missing record.
  std::vector<Matrix> first;
  for (uint64_t i = 0; i < count; ++i) {
    const std::string record = "first moment " + std::to_string(i);
    const auto rows = read_little_endian<int64_t>(in, "the shape of " + record);
    const auto cols = read_little_endian<int64_t>(in, "the shape of " + record);
    if (rows < 0 || cols < 0) {
      malformed(record + " has shape " + std::to_string(rows) + " x " + std::to_string(cols));
    }
    first.push_back(read_floats(in, rows, cols, record));
  }
  std::vector<Matrix> second;
  second.reserve(first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    second.push_back(read_floats(in, first[i].rows(), first[i].cols(), "second moment " + std::to_string(i)));
  }

  step_count_ = step_count;
  first_moments_.swap(first);
  second_moments_.swap(second);
  state_loaded_ = true;
}

}  // namespace varnik::core
