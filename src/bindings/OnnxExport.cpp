// export_onnx: the model's graph, recorded on an example input as a trace records
// it, written as an ONNX model through PyPI's onnx package.
//
// The model runs once in evaluation mode on a recording tape. Every recorded op is
// then looked up in kExporters, a table with one entry per engine op, which adds
// the ONNX nodes computing it (dropout is the identity in evaluation mode; batch
// normalisation uses the running statistics). Tensors the ops read that no op
// wrote, other than the input, become initializers: named after the model's
// named_parameters() where they are among them. Images travel as rows (channel
// major), so a convolution or a pooling window reshapes to N x C x H x W (the
// per-channel ops to N x C x P) and flattens back; tokens travel side by side in
// a row, so the per-token ops reshape to one token a row and back. Opset 17
// covers every op: GELU and attention are composed of its primitives. An op
// without an entry, a Python op among them, is refused with a TypeError naming
// it; nothing is written then.

#include "autograd/ActiveTapeScope.h"
#include "autograd/Tape.h"
#include "autograd/ops/AddBiasOp.h"
#include "autograd/ops/AddOp.h"
#include "autograd/ops/AttentionOp.h"
#include "autograd/ops/AvgPool2dOp.h"
#include "autograd/ops/BatchNorm1dOp.h"
#include "autograd/ops/BatchNorm2dOp.h"
#include "autograd/ops/ConcatOp.h"
#include "autograd/ops/Conv2dOp.h"
#include "autograd/ops/DropoutOp.h"
#include "autograd/ops/EmbeddingOp.h"
#include "autograd/ops/GlobalAvgPool2dOp.h"
#include "autograd/ops/LayerNormOp.h"
#include "autograd/ops/MatMulOp.h"
#include "autograd/ops/MaxPool2dOp.h"
#include "autograd/ops/MulOp.h"
#include "autograd/ops/ReshapeOp.h"
#include "autograd/ops/Activations.h"
#include "bindings/Conversions.h"
#include "bindings/BindingRegistry.h"
#include "core/Layer.h"
#include "core/SharedEvaluation.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace varnik::bindings {

using autograd::Matrix;
using autograd::Op;
using autograd::Tensor;
using autograd::ops::Conv2dGeometry;

namespace {

// The ONNX graph under construction: node list, initializers and tensor names.
class OnnxGraph {
 public:
  OnnxGraph(core::Layer& model, const Tensor* input)
      : helper_(py::module_::import("onnx.helper")), numpy_helper_(py::module_::import("onnx.numpy_helper")) {
    names_[input] = "input";
    for (const auto& [name, tensor] : model.named_parameters()) parameter_names_.emplace(tensor, name);
  }

  // The name of a tensor an op reads: the output of an earlier op, the input, or
  // a new initializer holding its current values.
  std::string operator()(const Tensor* tensor) {
    if (const auto found = names_.find(tensor); found != names_.end()) return found->second;
    const auto parameter = parameter_names_.find(tensor);
    const std::string name = parameter != parameter_names_.end() ? parameter->second : fresh("constant");
    add_initializer(name, py::cast(tensor->data));
    names_[tensor] = name;
    return name;
  }

  // The name under which an op's output is written.
  std::string output(const Tensor* tensor) { return names_[tensor] = intermediate(); }
  // A name for a value between the nodes of one op.
  std::string intermediate() { return fresh("t"); }

  // An initializer of `values` (any NumPy array), reshaped to `shape` when given.
  std::string constant(const py::object& values, const std::vector<int64_t>& shape = {}) {
    py::object array = py::module_::import("numpy").attr("asarray")(values);
    if (!shape.empty()) array = array.attr("reshape")(py::cast(shape));
    const std::string name = fresh("constant");
    add_initializer(name, array);
    return name;
  }
  std::string int64s(const std::vector<int64_t>& values) {
    return constant(py::module_::import("numpy").attr("array")(py::cast(values), "int64"));
  }
  // A single-precision scalar, broadcast against whatever it meets.
  std::string scalar(float value) { return constant(py::module_::import("numpy").attr("float32")(value)); }

  void node(const char* type, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
            const py::dict& attributes = py::dict()) {
    nodes_.append(helper_.attr("make_node")(type, py::cast(inputs), py::cast(outputs), **attributes));
  }
  // A node with one output between the nodes of an op; returns that output's name.
  std::string apply(const char* type, const std::vector<std::string>& inputs,
                    const py::dict& attributes = py::dict()) {
    std::string result = intermediate();
    node(type, inputs, {result}, attributes);
    return result;
  }
  std::string reshape(const std::string& value, const std::vector<int64_t>& shape) {
    return apply("Reshape", {value, int64s(shape)});
  }

  py::list& nodes() { return nodes_; }
  py::list& initializers() { return initializers_; }
  const py::module_& helper() const { return helper_; }

 private:
  std::string fresh(const char* prefix) { return std::string(prefix) + std::to_string(counter_++); }
  void add_initializer(const std::string& name, const py::object& array) {
    initializers_.append(numpy_helper_.attr("from_array")(array, name));
  }

  py::module_ helper_;
  py::module_ numpy_helper_;
  std::map<const Tensor*, std::string> names_;
  std::map<const Tensor*, std::string> parameter_names_;
  py::list nodes_;
  py::list initializers_;
  int counter_ = 0;
};

std::vector<int64_t> image_shape(const Conv2dGeometry& g) { return {-1, g.in_channels, g.in_h, g.in_w}; }
// Channel-major rows as N x C x P, P the positions per channel, for the ops that
// need no image height and width.
std::vector<int64_t> channel_shape(const Tensor* input, int64_t channels) {
  return {-1, channels, input->data.cols() / channels};
}

// Rows to images of `shape`, `type` over them, images back to rows.
void on_images(OnnxGraph& graph, const Tensor* input, const Tensor* output, const std::vector<int64_t>& shape,
               const char* type, std::vector<std::string> operands, const py::dict& attributes) {
  operands.insert(operands.begin(), graph.reshape(graph(input), shape));
  const std::string result = graph.apply(type, operands, attributes);
  graph.node("Flatten", {result}, {graph.output(output)}, py::dict(py::arg("axis") = 1));
}

py::dict window(const Conv2dGeometry& g) {
  return py::dict(py::arg("kernel_shape") = std::vector<int64_t>{g.kernel_size, g.kernel_size},
                  py::arg("strides") = std::vector<int64_t>{g.stride, g.stride},
                  py::arg("pads") = std::vector<int64_t>{g.pad, g.pad, g.pad, g.pad});
}

template <typename O>
void unary(OnnxGraph& graph, const O& op, const char* type, const py::dict& attributes = py::dict()) {
  graph.node(type, {graph(op.input())}, {graph.output(op.output())}, attributes);
}

// One entry per engine op: the op's class and the nodes that compute it.
struct Exporter {
  bool (*emit)(const Op& op, OnnxGraph& graph);
};

template <typename O, void (*Emit)(const O&, OnnxGraph&)>
constexpr Exporter exporter() {
  return {[](const Op& op, OnnxGraph& graph) {
    const auto* typed = dynamic_cast<const O*>(&op);
    if (typed != nullptr) Emit(*typed, graph);
    return typed != nullptr;
  }};
}

using namespace autograd::ops;

void matmul(const MatMulOp& op, OnnxGraph& graph) {
  graph.node("MatMul", {graph(op.input()), graph(op.weight())}, {graph.output(op.output())});
}
// The input is named before the output is: a dense layer adds its bias in place,
// to the very tensor that holds the product.
void add_bias(const AddBiasOp& op, OnnxGraph& graph) {
  const std::string input = graph(op.input());
  graph.node("Add", {input, graph(op.bias())}, {graph.output(op.output())});
}
void relu(const ReLUOp& op, OnnxGraph& graph) { unary(graph, op, "Relu"); }
void leaky_relu(const LeakyReLUOp& op, OnnxGraph& graph) {
  unary(graph, op, "LeakyRelu", py::dict(py::arg("alpha") = op.rule().alpha));
}
void sigmoid(const SigmoidOp& op, OnnxGraph& graph) { unary(graph, op, "Sigmoid"); }
void tanh(const TanhOp& op, OnnxGraph& graph) { unary(graph, op, "Tanh"); }
void dropout(const DropoutOp& op, OnnxGraph& graph) { unary(graph, op, "Identity"); }
// Scale, shift and running statistics as BatchNormalization reads them, one value per channel.
template <typename O>
std::vector<std::string> statistics(const O& op, OnnxGraph& graph) {
  const auto row = [&](const Matrix& m) { return graph.constant(py::cast(m), {m.size()}); };
  return {row(op.scale()->data), row(op.shift()->data), row(op.running_mean()), row(op.running_var())};
}
void batch_norm(const BatchNorm1dOp& op, OnnxGraph& graph) {
  std::vector<std::string> inputs = statistics(op, graph);
  inputs.insert(inputs.begin(), graph(op.input()));
  graph.node("BatchNormalization", inputs, {graph.output(op.output())}, py::dict(py::arg("epsilon") = op.eps()));
}
void batch_norm_2d(const BatchNorm2dOp& op, OnnxGraph& graph) {
  on_images(graph, op.input(), op.output(), channel_shape(op.input(), op.scale()->data.cols()), "BatchNormalization",
            statistics(op, graph), py::dict(py::arg("epsilon") = op.eps()));
}
void global_avg_pool(const GlobalAvgPool2dOp& op, OnnxGraph& graph) {
  on_images(graph, op.input(), op.output(), channel_shape(op.input(), op.channels()), "GlobalAveragePool", {},
            py::dict());
}
// 0.5 * x * (1 + erf(x / sqrt 2)), or with tanh(sqrt(2 / pi) * (x + 0.044715 x^3))
// in place of the erf, in the order the engine's rule computes it.
void gelu(const GELUOp& op, OnnxGraph& graph) {
  const std::string x = graph(op.input());
  std::string gate;
  if (op.rule().tanh_form) {
    const std::string cube = graph.apply("Mul", {graph.apply("Mul", {x, x}), x});
    const std::string inner = graph.apply("Add", {x, graph.apply("Mul", {cube, graph.scalar(GELURule::kCubic)})});
    gate = graph.apply("Tanh", {graph.apply("Mul", {inner, graph.scalar(GELURule::kRootTwoOverPi)})});
  } else {
    gate = graph.apply("Erf", {graph.apply("Mul", {x, graph.scalar(GELURule::kHalfRoot)})});
  }
  graph.node("Mul", {graph.apply("Mul", {x, graph.scalar(0.5f)}), graph.apply("Add", {gate, graph.scalar(1.0f)})},
             {graph.output(op.output())});
}
void layer_norm(const LayerNormOp& op, OnnxGraph& graph) {
  const int64_t width = op.weight()->data.cols();
  const std::string tokens = graph.reshape(graph(op.input()), {-1, width});
  const std::string normalised = graph.apply(
      "LayerNormalization",
      {tokens, graph.reshape(graph(op.weight()), {width}), graph.reshape(graph(op.bias()), {width})},
      py::dict(py::arg("axis") = -1, py::arg("epsilon") = op.eps()));
  graph.node("Reshape", {normalised, graph.int64s({-1, op.input()->data.cols()})}, {graph.output(op.output())});
}
// The ids arrive as floats holding whole numbers: cast, looked up, and the first
// L position rows added.
void embedding(const EmbeddingOp& op, OnnxGraph& graph) {
  const int64_t length = op.input()->data.cols();
  const py::object int64 = py::module_::import("onnx").attr("TensorProto").attr("INT64");
  const std::string ids = graph.apply("Cast", {graph(op.input())}, py::dict(py::arg("to") = int64));
  std::string tokens = graph.apply("Gather", {graph(op.weight()), ids}, py::dict(py::arg("axis") = 0));
  if (op.positions() != nullptr) {
    const std::string zero = graph.int64s({0});
    const std::string positions =
        graph.apply("Slice", {graph(op.positions()), zero, graph.int64s({length}), zero});
    tokens = graph.apply("Add", {tokens, positions});
  }
  graph.node("Reshape", {tokens, graph.int64s({-1, op.output()->data.cols()})}, {graph.output(op.output())});
}
// Rows of tokens [q | k | v] become N x L x 3 x H x d and then 3 x N x H x L x d;
// softmax(q k^T * (1 / sqrt d) + mask) v per sample and head, where the causal
// mask is -inf above the diagonal; the heads go back side by side, a token a row.
void attention(const AttentionOp& op, OnnxGraph& graph) {
  const int64_t length = op.length(), heads = op.heads(), width = op.output()->data.cols();
  const int64_t depth = width / heads;
  const std::string parts = graph.apply("Transpose", {graph.reshape(graph(op.input()), {-1, length, 3, heads, depth})},
                                        py::dict(py::arg("perm") = std::vector<int64_t>{2, 0, 3, 1, 4}));
  const auto part = [&](int64_t k) {
    const std::string index = graph.constant(py::module_::import("numpy").attr("int64")(k));
    return graph.apply("Gather", {parts, index}, py::dict(py::arg("axis") = 0));
  };
  const std::string q = part(0), k = part(1), v = part(2);
  const std::string keys = graph.apply("Transpose", {k}, py::dict(py::arg("perm") = std::vector<int64_t>{0, 1, 3, 2}));
  std::string scores = graph.apply(
      "Mul", {graph.apply("MatMul", {q, keys}), graph.scalar(1.0f / std::sqrt(static_cast<float>(depth)))});
  if (op.causal()) {
    const py::module_ numpy = py::module_::import("numpy");
    const py::object blocked = numpy.attr("full")(py::make_tuple(length, length), -INFINITY, "float32");
    scores = graph.apply("Add", {scores, graph.constant(numpy.attr("triu")(blocked, 1))});
  }
  const std::string weights = graph.apply("Softmax", {scores}, py::dict(py::arg("axis") = -1));
  const std::string heads_out = graph.apply("Transpose", {graph.apply("MatMul", {weights, v})},
                                            py::dict(py::arg("perm") = std::vector<int64_t>{0, 2, 1, 3}));
  graph.node("Reshape", {heads_out, graph.int64s({-1, width})}, {graph.output(op.output())});
}
void conv(const Conv2dOp& op, OnnxGraph& graph) {
  const Conv2dGeometry& g = op.geometry();
  const std::string weight =
      graph.constant(py::cast(op.weight()->data), {g.out_channels, g.in_channels, g.kernel_size, g.kernel_size});
  const std::string bias = graph.constant(py::cast(op.bias()->data), {g.out_channels});
  on_images(graph, op.input(), op.output(), image_shape(g), "Conv", {weight, bias}, window(g));
}
void max_pool(const MaxPool2dOp& op, OnnxGraph& graph) {
  on_images(graph, op.input(), op.output(), image_shape(op.geometry()), "MaxPool", {}, window(op.geometry()));
}
void avg_pool(const AvgPool2dOp& op, OnnxGraph& graph) {
  py::dict attributes = window(op.geometry());
  attributes["count_include_pad"] = 1;  // padding counts as zeros
  on_images(graph, op.input(), op.output(), image_shape(op.geometry()), "AveragePool", {}, attributes);
}
void add(const AddOp& op, OnnxGraph& graph) {
  graph.node("Add", {graph(op.a()), graph(op.b())}, {graph.output(op.output())});
}
void concat(const ConcatOp& op, OnnxGraph& graph) {
  std::vector<std::string> inputs;
  for (const Tensor* input : op.inputs()) inputs.push_back(graph(input));
  graph.node("Concat", inputs, {graph.output(op.output())}, py::dict(py::arg("axis") = 1));
}
void mul(const MulOp& op, OnnxGraph& graph) {
  graph.node("Mul", {graph(op.a()), graph(op.b())}, {graph.output(op.output())});
}
// The shape as the op was given it, -1 included; a 0 stays a 0.
void reshape(const ReshapeOp& op, OnnxGraph& graph) {
  graph.node("Reshape", {graph(op.input()), graph.int64s({op.rows(), op.cols()})}, {graph.output(op.output())},
             py::dict(py::arg("allowzero") = 1));
}

const Exporter kExporters[] = {
    exporter<MatMulOp, &matmul>(),
    exporter<AddBiasOp, &add_bias>(),
    exporter<ReLUOp, &relu>(),
    exporter<LeakyReLUOp, &leaky_relu>(),
    exporter<SigmoidOp, &sigmoid>(),
    exporter<TanhOp, &tanh>(),
    exporter<GELUOp, &gelu>(),
    exporter<DropoutOp, &dropout>(),
    exporter<BatchNorm1dOp, &batch_norm>(),
    exporter<BatchNorm2dOp, &batch_norm_2d>(),
    exporter<Conv2dOp, &conv>(),
    exporter<MaxPool2dOp, &max_pool>(),
    exporter<AvgPool2dOp, &avg_pool>(),
    exporter<GlobalAvgPool2dOp, &global_avg_pool>(),
    exporter<LayerNormOp, &layer_norm>(),
    exporter<EmbeddingOp, &embedding>(),
    exporter<AttentionOp, &attention>(),
    exporter<AddOp, &add>(),
    exporter<ConcatOp, &concat>(),
    exporter<MulOp, &mul>(),
    exporter<ReshapeOp, &reshape>(),
};

void emit(const std::shared_ptr<Op>& op, OnnxGraph& graph) {
  for (const Exporter& exporter : kExporters) {
    if (exporter.emit(*op, graph)) return;
  }
  const py::object object = py::cast(op);
  const py::handle type = py::type::handle_of(object);
  const std::string name = py::str(type.attr("__name__"));
  const bool python_op = py::str(type.attr("__module__")).cast<std::string>() != "ostrel_core";
  throw py::type_error("export_onnx: the model runs " + (python_op ? "the Python op " + name : "the op " + name) +
                       ", which has no ONNX form" +
                       (python_op ? "; only the engine's layers, add, concat, mul and reshape can be exported" : ""));
}

void export_onnx(const std::shared_ptr<core::Layer>& model, const FilePath& path, const ReadOnlyMatrix& example) {
  if (!model) throw py::type_error("export_onnx: model must be a Layer, got None");
  const py::module_ onnx = py::module_::import("onnx");
  const auto tape = std::make_shared<autograd::Tape>(true);
  const core::SharedEvaluation evaluation("export_onnx", *model);
  Tensor* output = nullptr;
  Tensor* input = nullptr;
  {
    autograd::ActiveTapeScope scope(*tape);
    const auto x = example.map();
    input = tape->push_tensor(x.data(), x.rows(), x.cols(), false);
    output = model->forward(input);
  }
  if (output == nullptr || !tape->owns(output)) {
    throw py::value_error("export_onnx: the model's forward must return a tensor of its tape");
  }
  OnnxGraph graph(*model, input);
  for (const auto& op : tape->ops()) emit(op, graph);
  const py::module_& helper = graph.helper();
  const py::object float_type = onnx.attr("TensorProto").attr("FLOAT");
  const auto value_info = [&](const std::string& name, const py::object& rows, int64_t cols) {
    return helper.attr("make_tensor_value_info")(name, float_type, py::make_tuple(rows, cols));
  };
  // A model whose output has a row per token, not per sample, has its own row count.
  const py::str output_rows(output->data.rows() == input->data.rows() ? "N" : "M");
  py::list inputs, outputs, opsets;
  inputs.append(value_info("input", py::str("N"), input->data.cols()));
  outputs.append(value_info(graph(output), output_rows, output->data.cols()));
  opsets.append(helper.attr("make_opsetid")("", 17));
  const py::object onnx_graph =
      helper.attr("make_graph")(graph.nodes(), "ostrel_core", inputs, outputs, graph.initializers());
  const py::object onnx_model =
      helper.attr("make_model")(onnx_graph, py::arg("producer_name") = "ostrel_core", py::arg("opset_imports") = opsets);
  onnx.attr("checker").attr("check_model")(onnx_model);
  onnx.attr("save")(onnx_model, path.path);
}

}  // namespace

void add_onnx_export(py::module_& m) {
  m.def("export_onnx", &export_onnx, py::arg("model"), py::arg("path"), py::arg("example_input"),
        "\nWrite the model as an ONNX file, its graph recorded on example_input as a trace records it.\n");
}

OSTREL_BINDING(Stage::Finish, 2, add_onnx_export)

}  // namespace varnik::bindings
