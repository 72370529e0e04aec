#pragma once
// Composite layer: an ordered list of named child layers, answering the Layer
// queries for the whole tree.
//
// parameters() concatenates the children's in registration order (a child
// registered twice contributes twice); named_parameters() joins child name and
// key with "." (later children win on equal keys; the map is sorted byte-wise);
// train(mode) sets the module's flag and every descendant's. forward stays pure
// virtual: a model's computation comes from a subclass (the Python trampoline).
//
// predict runs forward on a private non-recording tape with the tree in
// evaluation mode and restores the previous mode on every exit. save_weights and
// load_weights write and read the weights file through named_parameters(); a
// strict load refuses a file whose names or shapes differ from the model's
// (WeightsFile.h).
//
// The module shares ownership of its children. Predictions may run on several
// threads at once: they share one evaluation period (the first to start switches
// the tree to evaluation, the last to finish restores the mode from before the
// first). Anything else that flips the training flags (training, train, eval)
// must not overlap with a prediction.

#include "autograd/Matrix.h"
#include "core/Layer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace varnik::core {

using autograd::Matrix;
using autograd::RowMatrixXf;

class Module : public Layer {
 public:
  Module() = default;

  // Appends { name, layer } and returns layer. Refuses a null layer and a layer
  // that would make the module its own descendant (std::invalid_argument).
  std::shared_ptr<Layer> register_module(std::string name, std::shared_ptr<Layer> layer);

  std::vector<Tensor*> parameters() override;
  std::map<std::string, Tensor*> named_parameters() override;
  void train(bool mode) override;

  // The model's output for X (rows are samples), as a new matrix.
  Matrix predict(const Eigen::Ref<const RowMatrixXf>& X);

  void save_weights(const std::string& filepath);
  void load_weights(const std::string& filepath, bool strict = false);

  struct Child {
    std::string name;
    std::shared_ptr<Layer> layer;
  };
  // The registered children, in registration order.
  const std::vector<Child>& children() const { return children_; }
  // Elements of the layer's parameters, each tensor counted once however often
  // it is listed (a layer registered twice).
  static int64_t count_parameters(Layer& layer);
  int64_t num_parameters() { return count_parameters(*this); }

 private:
  class EvaluationPeriod;

  // Whether target is this module or one of its descendants.
  bool reaches(const Layer* target) const;

  std::vector<Child> children_;
  std::mutex predict_mutex_;
  int running_predicts_ = 0;
  bool mode_before_predict_ = true;
};

}  // namespace varnik::core
