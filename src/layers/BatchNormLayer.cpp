/*
 * Builds the tensors the batch normalisation layers share and lists them by name. The argument
 * checks run inside the first initialiser, so a refused size, eps or momentum throws before a
 * matrix is allocated.
 */
#include "layers/BatchNormLayer.h"

#include "autograd/ArgumentChecks.h"

namespace varnik::layers {
namespace {

using autograd::Matrix;

// Checks every argument before the first tensor is built.
int checked_features(const char* who, const char* features_name, int features, float eps, float momentum) {
  autograd::require_at_least(who, features_name, features, 1);
  autograd::require_non_negative(who, "eps", eps);
  autograd::require_in_range(who, "momentum", momentum, 0.0f, 1.0f);
  return features;
}

Matrix filled_row(int features, float value) {
  Matrix row(1, features);
  row.map().setConstant(value);
  return row;
}

}  // namespace

// scale_ is declared first and so initialised first, which lets its checked_features call guard
// the other three tensors, built from features unchecked. Moving the member would break that.
BatchNormLayer::BatchNormLayer(const char* who, const char* features_name, int features, float eps, float momentum)
    : scale_(filled_row(checked_features(who, features_name, features, eps, momentum), 1.0f), true),
      shift_(filled_row(features, 0.0f), true),
      running_mean_(filled_row(features, 0.0f)),
      running_var_(filled_row(features, 1.0f)),
      momentum_(momentum),
      eps_(eps) {}

std::map<std::string, core::Tensor*> BatchNormLayer::named_parameters() {
  return {{"weight", &scale_}, {"bias", &shift_}, {"running_mean", &running_mean_}, {"running_var", &running_var_}};
}

}  // namespace varnik::layers
