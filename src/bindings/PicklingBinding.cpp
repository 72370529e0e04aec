// pickle, copy.deepcopy and cloudpickle for the built-in layers and the optimisers,
// through one mechanism: an object's state is the arguments that rebuild it plus
// what it has learned or drawn since (its named tensors, its training flag, its own
// generator, an optimiser's moments). Restoring builds the object from those
// arguments and then loads that state, so a restored object computes and draws
// exactly what the original would have. Rebuilding never draws from the shared
// generator: a layer whose constructor initialises weights is rebuilt with a seed,
// and its weights are then replaced by the saved ones.
//
// Models (Module and its Python subclasses) pickle beside their class, in
// ModuleBinding.cpp; DataLoader in DataloaderBinding.cpp.

#include "autograd/Random.h"
#include "bindings/BindingRegistry.h"
#include "bindings/Conversions.h"
#include "core/Adam.h"
#include "core/AdamW.h"
#include "core/BinaryReader.h"
#include "core/BinaryWriter.h"
#include "core/Optimizer.h"
#include "core/SGD.h"
#include "layers/AvgPool2dLayer.h"
#include "layers/BatchNorm1dLayer.h"
#include "layers/BatchNorm2dLayer.h"
#include "layers/Conv2dLayer.h"
#include "layers/DenseLayer.h"
#include "layers/DropoutLayer.h"
#include "layers/ElementwiseLayer.h"
#include "layers/EmbeddingLayer.h"
#include "layers/GlobalAvgPool2dLayer.h"
#include "layers/LayerNormLayer.h"
#include "layers/MaxPool2dLayer.h"
#include "layers/MultiHeadAttentionLayer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unistd.h>

namespace varnik::bindings {

using autograd::Matrix;
using core::Layer;

namespace {

using OptionalSeed = std::optional<uint32_t>;
// Any seed serves: the values it draws are replaced by the saved ones.
constexpr OptionalSeed kRebuildSeed = 0;

// The constructor arguments of each built-in layer, in the constructor's order.
// A layer whose input width is still open stays open, drawing at its first input
// from where the original would have drawn.
std::tuple<std::optional<int>, int, OptionalSeed> arguments(const layers::DenseLayer& layer) {
  const int output_dim = static_cast<int>(layer.get_bias().cols());
  if (!layer.built()) return {std::nullopt, output_dim, layer.own_generator() ? kRebuildSeed : std::nullopt};
  return {static_cast<int>(layer.get_weights().rows()), output_dim, kRebuildSeed};
}
// An image size still left to the first input is left to it again.
std::tuple<int, int, std::optional<int>, std::optional<int>, int, int, int, OptionalSeed> arguments(
    const layers::Conv2dLayer& layer) {
  const layers::ImageGeometry& image = layer.geometry();
  const auto& g = image.window();
  return {g.in_channels, g.out_channels, image.in_h(), image.in_w(), g.kernel_size, g.stride, g.pad, kRebuildSeed};
}
template <typename Pooling>
std::tuple<int, std::optional<int>, std::optional<int>, int, std::optional<int>, int> pooling_arguments(
    const Pooling& layer) {
  const layers::ImageGeometry& image = layer.geometry();
  const auto& g = image.window();
  return {g.in_channels, image.in_h(), image.in_w(), g.kernel_size, g.stride, g.pad};
}
template <typename BatchNorm>
std::tuple<int, float, float> batch_norm_arguments(const BatchNorm& layer) {
  return {static_cast<int>(layer.scale().data.cols()), layer.eps(), layer.momentum()};
}
std::tuple<int> arguments(const layers::GlobalAvgPool2dLayer& layer) { return {layer.num_channels()}; }
std::tuple<int, float> arguments(const layers::LayerNormLayer& layer) {
  return {layer.normalized_size(), layer.eps()};
}
std::tuple<int, int, int, OptionalSeed> arguments(const layers::EmbeddingLayer& layer) {
  return {layer.num_embeddings(), layer.embedding_dim(), layer.max_positions(), kRebuildSeed};
}
// The tokens per row, once a forward has fixed them, stay fixed in the copy.
std::tuple<int, int, bool, OptionalSeed, int64_t> arguments(const layers::MultiHeadAttentionLayer& layer) {
  return {layer.embed_dim(), layer.num_heads(), layer.causal(), kRebuildSeed, layer.length()};
}
std::tuple<float, OptionalSeed> arguments(const layers::DropoutLayer& layer) {
  // A layer drawing from the shared generator is rebuilt to draw from it too.
  return {layer.p(), layer.own_generator() ? kRebuildSeed : std::nullopt};
}
std::tuple<float> arguments(const layers::LeakyReLULayer& layer) { return {layer.rule().alpha}; }
std::tuple<std::string> arguments(const layers::GELULayer& layer) {
  return {layer.rule().tanh_form ? "tanh" : "none"};
}
template <typename L>
std::tuple<> no_arguments(const L&) {
  return {};
}

// (tensors, training, generator): tensors maps each name of named_parameters() to
// (value copy, requires_grad); generator is the own generator's state or None.
py::tuple layer_state(Layer& layer) {
  autograd::SeededGenerator* generator = layer.own_generator();
  py::dict tensors;
  for (const auto& [name, tensor] : layer.named_parameters()) {
    tensors[py::str(name)] = py::make_tuple(py::cast(tensor->data), tensor->requires_grad);
  }
  const py::object generator_state =
      generator ? py::object(py::bytes(autograd::generator_state(generator))) : py::object(py::none());
  return py::make_tuple(tensors, layer.training, generator_state);
}

void restore_layer_state(Layer& layer, const py::tuple& state) {
  autograd::SeededGenerator* generator = layer.own_generator();
  const auto named = layer.named_parameters();
  const auto tensors = state[0].cast<py::dict>();
  if (tensors.size() != named.size()) throw py::value_error("pickled layer state: the tensors do not fit the layer");
  for (const auto& [name, tensor] : named) {
    if (!tensors.contains(name)) throw py::value_error("pickled layer state: no tensor named " + name);
    const auto saved = tensors[py::str(name)].cast<py::tuple>();
    auto value = saved[0].cast<Matrix>();
    if (!tensor->data.has_shape(value.rows(), value.cols())) {
      throw py::value_error("pickled layer state: tensor " + name + " has another shape than the layer's");
    }
    tensor->data = std::move(value);
    tensor->requires_grad = saved[1].cast<bool>();
  }
  layer.training = state[1].cast<bool>();
  if (generator != nullptr) autograd::set_generator_state(state[2].cast<std::string>(), generator);
}

// Pickling for a built-in layer class registered under `name`: its state is
// (constructor arguments, layer_state).
template <typename L, typename Arguments>
void def_layer_pickle(py::module_& m, const char* name, Arguments (*arguments_of)(const L&)) {
  auto cls = py::reinterpret_borrow<py::class_<L, Layer, std::shared_ptr<L>>>(m.attr(name));
  cls.def(py::pickle(
      [arguments_of](L& layer) { return py::make_tuple(py::cast(arguments_of(layer)), layer_state(layer)); },
      [](const py::tuple& state) {
        auto layer = std::apply([](auto... a) { return std::make_shared<L>(a...); }, state[0].cast<Arguments>());
        restore_layer_state(*layer, state[1].cast<py::tuple>());
        return layer;
      }));
}

// A file of its own in the temporary folder, removed with the object.
class TemporaryFile {
 public:
  TemporaryFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-state-XXXXXX").string();
    const int descriptor = ::mkstemp(pattern.data());
    if (descriptor < 0) throw std::runtime_error("Cannot create a temporary file in " + pattern);
    ::close(descriptor);
    path_ = pattern;
  }
  ~TemporaryFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An optimiser's state as the bytes of a checkpoint's optimizer-state file, and
// back: the file layout stays the one definition of that state.
py::bytes optimizer_state(core::Optimizer& optimizer) {
  const TemporaryFile file;
  core::BinaryWriter out(file.path(), core::kOptimizerStateFileKind);
  optimizer.save_state(out);
  out.commit();
  std::ifstream in(file.path(), std::ios::binary);
  return py::bytes(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

void load_optimizer_state(core::Optimizer& optimizer, const std::string& bytes) {
  const TemporaryFile file;
  {
    std::ofstream out(file.path(), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("Cannot write the optimizer state to " + file.path());
  }
  core::BinaryReader in(file.path(), core::kOptimizerStateFileKind);
  optimizer.load_state(in);
  optimizer.await_parameters();
}

std::tuple<float, float, bool, float> arguments(const core::SGD& sgd) {
  return {sgd.get_learning_rate(), sgd.momentum(), sgd.nesterov(), sgd.weight_decay()};
}
std::tuple<float, float, float, float, float, bool> arguments(const core::Adam& adam) {
  return {adam.get_learning_rate(), adam.beta1(), adam.beta2(), adam.epsilon(), adam.weight_decay(),
          adam.decoupled_weight_decay()};
}
std::tuple<float, float, float, float, float> arguments(const core::AdamW& adam) {
  return {adam.get_learning_rate(), adam.beta1(), adam.beta2(), adam.epsilon(), adam.weight_decay()};
}

// Pickling for an optimiser class: (constructor arguments, state bytes). The
// restored optimiser has no parameters registered yet; the state is matched to
// the parameters, by position, when the next trace registers them, as after a
// load_checkpoint before the trace.
template <typename O, typename Base, typename Arguments>
void def_optimizer_pickle(py::module_& m, const char* name, Arguments (*arguments_of)(const O&)) {
  auto cls = py::reinterpret_borrow<py::class_<O, Base, std::shared_ptr<O>>>(m.attr(name));
  cls.def(py::pickle(
      [arguments_of](O& optimizer) { return py::make_tuple(py::cast(arguments_of(optimizer)), optimizer_state(optimizer)); },
      [](const py::tuple& state) {
        auto optimizer = std::apply([](auto... a) { return std::make_shared<O>(a...); }, state[0].cast<Arguments>());
        load_optimizer_state(*optimizer, state[1].cast<std::string>());
        return optimizer;
      }));
}

// cloudpickle moves a model class defined in a script by value, naming its
// metaclass, which is the binding library's and lives in no importable module.
// Naming it as an attribute of this module makes it importable wherever
// ostrel_core is.
void make_metaclass_importable(py::module_& m) {
  const py::object metaclass = py::type::of(m.attr("Module"));
  const std::string name = py::str(metaclass.attr("__name__"));
  if (py::hasattr(m, name.c_str())) return;
  m.attr(name.c_str()) = metaclass;
  metaclass.attr("__module__") = m.attr("__name__");
}

}  // namespace

void add_pickling(py::module_& m) {
  def_layer_pickle<layers::DenseLayer>(m, "DenseLayer", &arguments);
  def_layer_pickle<layers::Conv2dLayer>(m, "Conv2dLayer", &arguments);
  def_layer_pickle<layers::BatchNorm1dLayer>(m, "BatchNorm1dLayer", &batch_norm_arguments<layers::BatchNorm1dLayer>);
  def_layer_pickle<layers::BatchNorm2dLayer>(m, "BatchNorm2dLayer", &batch_norm_arguments<layers::BatchNorm2dLayer>);
  def_layer_pickle<layers::GlobalAvgPool2dLayer>(m, "GlobalAvgPool2dLayer", &arguments);
  def_layer_pickle<layers::LayerNormLayer>(m, "LayerNormLayer", &arguments);
  def_layer_pickle<layers::EmbeddingLayer>(m, "EmbeddingLayer", &arguments);
  def_layer_pickle<layers::MultiHeadAttentionLayer>(m, "MultiHeadAttentionLayer", &arguments);
  def_layer_pickle<layers::DropoutLayer>(m, "DropoutLayer", &arguments);
  def_layer_pickle<layers::LeakyReLULayer>(m, "LeakyReLULayer", &arguments);
  def_layer_pickle<layers::MaxPool2dLayer>(m, "MaxPool2dLayer", &pooling_arguments<layers::MaxPool2dLayer>);
  def_layer_pickle<layers::AvgPool2dLayer>(m, "AvgPool2dLayer", &pooling_arguments<layers::AvgPool2dLayer>);
  def_layer_pickle<layers::ReLULayer>(m, "ReLULayer", &no_arguments<layers::ReLULayer>);
  def_layer_pickle<layers::SigmoidLayer>(m, "SigmoidLayer", &no_arguments<layers::SigmoidLayer>);
  def_layer_pickle<layers::TanhLayer>(m, "TanhLayer", &no_arguments<layers::TanhLayer>);
  def_layer_pickle<layers::GELULayer>(m, "GELULayer", &arguments);

  def_optimizer_pickle<core::SGD, core::Optimizer>(m, "SGD", &arguments);
  def_optimizer_pickle<core::Adam, core::Optimizer>(m, "Adam", &arguments);
  def_optimizer_pickle<core::AdamW, core::Adam>(m, "AdamW", &arguments);

  make_metaclass_importable(m);
}

OSTREL_BINDING(Stage::Finish, 1, add_pickling)

}  // namespace varnik::bindings
