#pragma once
// A layer's forward called from Python. That happens only inside a model's forward
// while Module.predict or a JITGraph trace has a tape installed. The input must be
// one of that tape's tensors, the recording tape keeps the layer alive for as long
// as its ops may be replayed (the layer may be a temporary made inside forward),
// and the output keeps the tape alive while Python holds it.

#include "autograd/Tensor.h"
#include "bindings/Conversions.h"
#include "core/Layer.h"
#include "core/OutputWidthRecorder.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace varnik::bindings {

namespace py = pybind11;

using core::OutputWidthRecorder;

py::object forward_on_active_tape(const std::shared_ptr<core::Layer>& layer, const TensorArgument& input,
                                  const char* where);

// While one exists on a thread, every layer called from Python on that thread is
// listed (once each, in call order): a trace uses it to find layers that ran but
// will not be trained.
class LayerCallRecorder {
 public:
  LayerCallRecorder();
  ~LayerCallRecorder();
  LayerCallRecorder(const LayerCallRecorder&) = delete;
  LayerCallRecorder& operator=(const LayerCallRecorder&) = delete;

  const std::vector<std::shared_ptr<core::Layer>>& layers() const { return layers_; }
  void add(const std::shared_ptr<core::Layer>& layer);

 private:
  std::vector<std::shared_ptr<core::Layer>> layers_;
  LayerCallRecorder* previous_;
};

// Binds forward (with its docstring, where it has one) and __call__ of a layer
// class to one callable; returns the class for further .def calls.
template <typename Class>
Class& def_forward(Class& cls, const char* where, const char* doc = nullptr) {
  using L = typename Class::type;
  const auto forward = [where](const std::shared_ptr<L>& layer, const TensorArgument& input) {
    return forward_on_active_tape(layer, input, where);
  };
  if (doc != nullptr) {
    cls.def("forward", forward, doc);
  } else {
    cls.def("forward", forward);
  }
  return cls.def("__call__", forward);
}

}  // namespace varnik::bindings
