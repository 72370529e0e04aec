// export_onnx: the model's graph, recorded on an example input as a trace records
// it, written as an ONNX model through PyPI's onnx package.
//
// The model runs once in evaluation mode on a recording tape. Every recorded op is
// then looked up in kExporters, a table with one entry per engine op, which adds
// the ONNX nodes computing it (dropout is the identity in evaluation mode; batch
// normalisation uses the running statistics). Tensors the ops read that no op
// wrote, other than the input, become initializers: named after the model's
// named_parameters() where they are among them. Images travel as rows (channel
// major), so a convolution or a pooling window reshapes to N x C x H x W and
// flattens back. An op without an entry, a Python op among them, is refused with
// a TypeError naming it; nothing is written then.

#include "autograd/ActiveTapeScope.h"
#include "autograd/Tape.h"
#include "autograd/ops/AddBiasOp.h"
#include "autograd/ops/AddOp.h"
#include "autograd/ops/AvgPool2dOp.h"
#include "autograd/ops/BatchNorm1dOp.h"
#include "autograd/ops/ConcatOp.h"
#include "autograd/ops/Conv2dOp.h"
#include "autograd/ops/DropoutOp.h"
#include "autograd/ops/MatMulOp.h"
#include "autograd/ops/MaxPool2dOp.h"
#include "autograd/ops/Activations.h"
#include "bindings/Conversions.h"
#include "bindings/BindingRegistry.h"
#include "core/Layer.h"
#include "core/SharedEvaluation.h"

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

  void node(const char* type, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
            const py::dict& attributes = py::dict()) {
    nodes_.append(helper_.attr("make_node")(type, py::cast(inputs), py::cast(outputs), **attributes));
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

// Rows to images, `type` over them, images back to rows.
void on_images(OnnxGraph& graph, const Tensor* input, const Tensor* output, const Conv2dGeometry& g, const char* type,
               std::vector<std::string> operands, const py::dict& attributes) {
  const std::string images = graph.intermediate();
  graph.node("Reshape", {graph(input), graph.int64s(image_shape(g))}, {images});
  operands.insert(operands.begin(), images);
  const std::string result = graph.intermediate();
  graph.node(type, operands, {result}, attributes);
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
void add_bias(const AddBiasOp& op, OnnxGraph& graph) {
  graph.node("Add", {graph(op.input()), graph(op.bias())}, {graph.output(op.output())});
}
void relu(const ReLUOp& op, OnnxGraph& graph) { unary(graph, op, "Relu"); }
void leaky_relu(const LeakyReLUOp& op, OnnxGraph& graph) {
  unary(graph, op, "LeakyRelu", py::dict(py::arg("alpha") = op.rule().alpha));
}
void sigmoid(const SigmoidOp& op, OnnxGraph& graph) { unary(graph, op, "Sigmoid"); }
void tanh(const TanhOp& op, OnnxGraph& graph) { unary(graph, op, "Tanh"); }
void dropout(const DropoutOp& op, OnnxGraph& graph) { unary(graph, op, "Identity"); }
void batch_norm(const BatchNorm1dOp& op, OnnxGraph& graph) {
  const auto row = [&](const Matrix& m) { return graph.constant(py::cast(m), {m.size()}); };
  graph.node("BatchNormalization",
             {graph(op.input()), row(op.scale()->data), row(op.shift()->data), row(op.running_mean()),
              row(op.running_var())},
             {graph.output(op.output())}, py::dict(py::arg("epsilon") = op.eps()));
}
void conv(const Conv2dOp& op, OnnxGraph& graph) {
  const Conv2dGeometry& g = op.geometry();
  const std::string weight =
      graph.constant(py::cast(op.weight()->data), {g.out_channels, g.in_channels, g.kernel_size, g.kernel_size});
  const std::string bias = graph.constant(py::cast(op.bias()->data), {g.out_channels});
  on_images(graph, op.input(), op.output(), g, "Conv", {weight, bias}, window(g));
}
void max_pool(const MaxPool2dOp& op, OnnxGraph& graph) {
  on_images(graph, op.input(), op.output(), op.geometry(), "MaxPool", {}, window(op.geometry()));
}
void avg_pool(const AvgPool2dOp& op, OnnxGraph& graph) {
  py::dict attributes = window(op.geometry());
  attributes["count_include_pad"] = 1;  // padding counts as zeros
  on_images(graph, op.input(), op.output(), op.geometry(), "AveragePool", {}, attributes);
}
void add(const AddOp& op, OnnxGraph& graph) {
  graph.node("Add", {graph(op.a()), graph(op.b())}, {graph.output(op.output())});
}
void concat(const ConcatOp& op, OnnxGraph& graph) {
  std::vector<std::string> inputs;
  for (const Tensor* input : op.inputs()) inputs.push_back(graph(input));
  graph.node("Concat", inputs, {graph.output(op.output())}, py::dict(py::arg("axis") = 1));
}

const Exporter kExporters[] = {
    exporter<MatMulOp, &matmul>(),         exporter<AddBiasOp, &add_bias>(),    exporter<ReLUOp, &relu>(),
    exporter<LeakyReLUOp, &leaky_relu>(),  exporter<SigmoidOp, &sigmoid>(),     exporter<TanhOp, &tanh>(),
    exporter<DropoutOp, &dropout>(),       exporter<BatchNorm1dOp, &batch_norm>(), exporter<Conv2dOp, &conv>(),
    exporter<MaxPool2dOp, &max_pool>(),    exporter<AvgPool2dOp, &avg_pool>(),  exporter<AddOp, &add>(),
    exporter<ConcatOp, &concat>(),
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
                       (python_op ? "; only the engine's layers, add and concat can be exported" : ""));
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
  const auto value_info = [&](const std::string& name, int64_t cols) {
    return helper.attr("make_tensor_value_info")(name, float_type, py::make_tuple("N", cols));
  };
  py::list inputs, outputs, opsets;
  inputs.append(value_info("input", input->data.cols()));
  outputs.append(value_info(graph(output), output->data.cols()));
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
