/*
 * Exposes the embedding, layer normalization and self-attention layers to Python, with their
 * constructors, read-only sizes and forward methods. Each class object is kept in a local variable
 * because def_forward is a free function that needs it after the chained definitions. The optional
 * seeds rely on the pybind11/stl.h conversions, which turn None into an empty std::optional. The
 * sizes have no setters, so Python cannot change them on an existing layer.
 */
#include "bindings/LayerForward.h"
#include "bindings/BindingRegistry.h"
#include "bindings/Conversions.h"
#include "layers/EmbeddingLayer.h"
#include "layers/LayerNormLayer.h"
#include "layers/MultiHeadAttentionLayer.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace varnik::bindings {

using core::Layer;
using layers::EmbeddingLayer;
using layers::LayerNormLayer;
using layers::MultiHeadAttentionLayer;

// The three classes derive from Layer and not from one another, so their blocks may be reordered
// freely, but Layer itself must be registered before this runs.
void bind_sequence_layers(py::module_& m) {
  py::class_<EmbeddingLayer, Layer, std::shared_ptr<EmbeddingLayer>> embedding(
      m, "EmbeddingLayer", "\nLooks up a learned vector for every token id, with optional learned positions.\n");
  // The two table sizes may be positional; max_positions and seed must be named, so a third bare
  // number raises TypeError instead of being taken for a seed.
  embedding
      .def(py::init<int, int, int, std::optional<uint32_t>>(), py::arg("num_embeddings"), py::arg("embedding_dim"),
           py::kw_only(), py::arg("max_positions") = 0, py::arg("seed") = py::none(),
           "\nCreate an embedding table drawn from a standard normal.\n\nArgs:\n"
           "  num_embeddings: Number of token ids, 0 ... num_embeddings - 1.\n"
           "  embedding_dim: Width of each token's vector.\n"
           "  max_positions: Rows of the learned position table; 0 for none.\n"
           "  seed: Seed of the layer's own generator for the initial tables.\n")
      .def_property_readonly("num_embeddings", &EmbeddingLayer::num_embeddings, "\nNumber of token ids.\n")
      .def_property_readonly("embedding_dim", &EmbeddingLayer::embedding_dim, "\nWidth of each token's vector.\n")
      .def_property_readonly("max_positions", &EmbeddingLayer::max_positions,
                             "\nRows of the learned position table (0 without one).\n");
  def_forward(embedding, "EmbeddingLayer.forward",
              "\nLook up every token id of the input rows and record the op on the tape.\n");

  py::class_<LayerNormLayer, Layer, std::shared_ptr<LayerNormLayer>> norm(
      m, "LayerNormLayer", "\nNormalizes every token's features by their own mean and variance.\n");
  // There is no seed because the initial scale and shift are constants, and eps may be given by
  // position. With normalized_size 4, an input row of 12 columns holds 3 tokens, each normalized
  // separately.
  norm.def(py::init<int, float>(), py::arg("normalized_size"), py::arg("eps") = 1e-5f,
           "\nCreate a layer normalization with unit scale and zero shift.\n\nArgs:\n"
           "  normalized_size: Width of one token; the input's columns are groups of it.\n"
           "  eps: Value added to the variance for numerical stability.\n")
      .def_property_readonly("normalized_size", &LayerNormLayer::normalized_size, "\nWidth of one token.\n")
      .def_property_readonly("eps", &LayerNormLayer::eps, "\nValue added to the variance.\n");
  def_forward(norm, "LayerNormLayer.forward", "\nNormalize every token of the input and record the op on the tape.\n");

  py::class_<MultiHeadAttentionLayer, Layer, std::shared_ptr<MultiHeadAttentionLayer>> attention(
      m, "MultiHeadAttentionLayer", "\nMulti-head scaled dot-product self-attention over rows of tokens.\n");
  // The constructor bound here takes four arguments, although pickling passes a fifth, the token
  // count, to restore a length that was already fixed. From Python, length can only be read. As
  // for the heads, embed_dim 8 with num_heads 2 is accepted and embed_dim 8 with num_heads 3 is
  // not.
  attention
      .def(py::init<int, int, bool, std::optional<uint32_t>>(), py::arg("embed_dim"), py::arg("num_heads"),
           py::kw_only(), py::arg("causal") = false, py::arg("seed") = py::none(),
           "\nCreate a self-attention layer with Glorot-style uniform projections.\n\nArgs:\n"
           "  embed_dim: Width of one token.\n"
           "  num_heads: Number of heads; must divide embed_dim.\n"
           "  causal: Whether each token attends only to itself and earlier tokens.\n"
           "  seed: Seed of the layer's own generators for the initial weights.\n")
      .def_property_readonly("embed_dim", &MultiHeadAttentionLayer::embed_dim, "\nWidth of one token.\n")
      .def_property_readonly("num_heads", &MultiHeadAttentionLayer::num_heads, "\nNumber of heads.\n")
      .def_property_readonly("causal", &MultiHeadAttentionLayer::causal,
                             "\nWhether each token attends only to itself and earlier tokens.\n")
      .def_property_readonly("length", &MultiHeadAttentionLayer::length,
                             "\nTokens per row, fixed by the first forward (0 before it).\n");
  def_forward(attention, "MultiHeadAttentionLayer.forward",
              "\nAttend over the tokens of every input row and record the ops on the tape.\n");
}

// Uses the same stage and number as the pooling binder, so neither should depend on the other's
// classes being registered first.
OSTREL_BINDING(Stage::Layers, 0, bind_sequence_layers)

}  // namespace varnik::bindings
