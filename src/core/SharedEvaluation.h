#pragma once
// One prediction's share of its model's layers. Predictions share layers with each
// other and hold each one in evaluation mode while any of them runs: the first to
// take a layer switches it, the last to let go restores the mode from before the
// first. Two models that share a layer therefore predict correctly at the same
// time, and a prediction never moves batch normalisation's statistics. A layer
// that another engine call uses exclusively (training, loading) refuses the
// prediction with std::runtime_error, and changes nothing. A prediction is listed
// as its model's user (ModelUser.h).

#include "core/Layer.h"
#include "core/ModelUser.h"

#include <vector>

namespace varnik::core {

class SharedEvaluation {
 public:
  SharedEvaluation(const char* where, Layer& model);
  ~SharedEvaluation();
  SharedEvaluation(const SharedEvaluation&) = delete;
  SharedEvaluation& operator=(const SharedEvaluation&) = delete;

 private:
  std::vector<Layer*> layers_;
  ModelUser user_;
};

}  // namespace varnik::core
