#pragma once
// Composite layer: an ordered list of named child layers, answering the Layer
// queries for the whole tree.
//
// parameters() concatenates the children's in registration order (a child
// registered twice contributes twice); named_parameters() joins child name and
// key with "." (later children win on equal keys; the map is sorted byte-wise);
// train(mode) sets the module's flag and every descendant's. forward stays pure
// virtual: a model's computation comes from a subclass (the Python trampoline).
// These walks, the cycle check of register_module and the destructor go through
// the tree without recursion, so a model nested deeper than the C stack allows
// (tens of thousands of modules) is served like any other; a nested module is
// walked as a Module, whatever a subclass overrides.
//
// predict runs forward on a private non-recording tape with the tree in
// evaluation mode and restores the previous mode on every exit. The module keeps
// its predictions' tapes for the next ones (PredictionTapes): a repeated
// prediction of the same shapes allocates only its result. save_weights and
// load_weights write and read the weights file through named_parameters(); a
// strict load refuses a file whose names or shapes differ from the model's
// (WeightsFile.h).
//
// The module shares ownership of its children. Predictions may run on several
// threads at once, also on models that share layers: they share each layer's
// evaluation period (SharedEvaluation). A prediction, save or load is refused
// while another thread's call trains, saves or loads the model or one of its
// layers (ExclusiveUse), and the other way round. train and eval called directly
// must not overlap with a prediction; the Python bindings change a model through
// change_model (ModelUser.h), which refuses that. predict, save_weights and load_weights run
// `claimed` (OnClaimed) once they hold the model, before they work.

#include "autograd/Matrix.h"
#include "core/Layer.h"
#include "core/PredictionTapes.h"
#include "core/WeightsFile.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnik::core {

using autograd::Matrix;
using autograd::RowMatrixXf;

class Module : public Layer {
 public:
  Module() = default;
  ~Module() override;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Appends { name, layer } and returns layer. Refuses a null layer and a layer
  // that would make the module its own descendant (std::invalid_argument).
  std::shared_ptr<Layer> register_module(std::string name, std::shared_ptr<Layer> layer);

  std::vector<Tensor*> parameters() override;
  std::map<std::string, Tensor*> named_parameters() override;
  void train(bool mode) override;
  bool built() const override;
  void collect_layers(std::vector<Layer*>& out) override;

  // The model's output for X (rows are samples), as a new matrix. The rows go
  // through forward in chunks of batch_size rows; without one, in chunks sized so
  // that each chunk's intermediates (the tape's values) stay within
  // kPredictionChunkBytes, judged from the first chunk of kPredictionProbeRows rows.
  // An input no longer than the first chunk runs as one. Chunked, the model must give one output
  // row per input row (std::invalid_argument otherwise); a batch_size below 1 is
  // refused (std::invalid_argument).
  Matrix predict(const Eigen::Ref<const RowMatrixXf>& X, std::optional<int64_t> batch_size = std::nullopt,
                 const OnClaimed& claimed = {});
  static constexpr std::size_t kPredictionChunkBytes = std::size_t{64} << 20;
  static constexpr int64_t kPredictionProbeRows = 64;

  void save_weights(const std::string& filepath, const OnClaimed& claimed = {});
  // Returns what a tolerant load left out (WeightsFile.h).
  WeightsMismatch load_weights(const std::string& filepath, bool strict = false, const OnClaimed& claimed = {});
  // load_weights from values held by name instead of a file, checked alike.
  void load_state_dict(const std::map<std::string, Matrix>& values, bool strict = true);

  struct Child {
    std::string name;
    std::shared_ptr<Layer> layer;
  };
  // The registered children, in registration order.
  const std::vector<Child>& children() const { return children_; }
  // Elements of the layer's parameters, each tensor counted once however often
  // it is listed (a layer registered twice). Refuses (std::runtime_error naming
  // `who`) a layer that is not built yet.
  static int64_t count_parameters(Layer& layer, const char* who = "Module.num_parameters");
  // Throws std::runtime_error "<who>: the model is not built yet ..." unless layer
  // is built.
  static void require_built(const Layer& layer, const char* who);
  int64_t num_parameters() { return count_parameters(*this); }

 private:
  // forward on rows of X through tape, the output left on the tape.
  Tensor& forward_rows(autograd::Tape& tape, const Eigen::Ref<const RowMatrixXf>& rows);
  // Whether target is this module or one of its descendants.
  bool reaches(const Layer* target) const;

  std::vector<Child> children_;
  PredictionTapes prediction_tapes_;
};

}  // namespace varnik::core
