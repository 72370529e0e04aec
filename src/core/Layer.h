#pragma once
// Abstract building block of every model.
//
// forward(input) allocates its outputs from the calling thread's active tape,
// builds one op per primitive, runs it and records it. parameters() lists the
// trainable tensors, named_parameters() every persistent tensor under a short key
// (sorted byte-wise). The tensors are members of the layer: the pointers stay valid
// for its whole life. Layers are shared objects (Python, parent modules, JITGraph).

#include "autograd/SeededGenerator.h"
#include "autograd/Tensor.h"
#include "core/UseCount.h"

#include <map>
#include <string>
#include <vector>

namespace varnik::core {

using autograd::Tensor;

// How a refusal to share a model names it.
inline constexpr char kModelInUse[] = "the model (or one of its layers)";

class Layer {
 public:
  virtual ~Layer() = default;
  virtual Tensor* forward(Tensor* input) = 0;
  virtual std::vector<Tensor*> parameters() { return {}; }
  virtual std::map<std::string, Tensor*> named_parameters() { return {}; }
  virtual void train(bool mode) { training = mode; }
  // False while a parameter's shape waits for the first input (the parameters are
  // then not listed yet); a composite is built when all its layers are.
  virtual bool built() const { return true; }
  // Through the virtual slot, so that Module's recursive train applies.
  void eval() { train(false); }

  // Ops that behave differently in training and evaluation hold the address of
  // this flag and read it whenever they run, replays included.
  bool training = true;
  // Which engine calls use the layer now (ExclusiveUse, SharedEvaluation).
  UseCount engine_use;

  // Appends this layer and, for a composite, every layer under it (a layer under
  // several modules as often as it appears).
  virtual void collect_layers(std::vector<Layer*>& out) { out.push_back(this); }

  // The generator of the layer's own that it draws from while running (a seeded
  // dropout layer's), whose state a copy or a checkpoint carries; null for a layer
  // that draws from the shared generator or not at all.
  virtual autograd::SeededGenerator* own_generator() const { return nullptr; }

 protected:
  // Refuses a missing input (std::invalid_argument naming the layer).
  static Tensor& require_input(Tensor* input, const char* layer);
};

}  // namespace varnik::core
