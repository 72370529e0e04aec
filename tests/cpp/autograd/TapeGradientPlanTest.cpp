// zero_grad leaves unwritten the gradients that listed ops assign first; a
// replayed backward must give exactly what a backward from zeroed gradients gives.

#include "autograd/ActiveTapeScope.h"
#include "autograd/Tape.h"
#include "layers/DenseLayer.h"
#include "layers/JoinFunctions.h"
#include "layers/LayerNormLayer.h"
#include "layers/TensorFunctions.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace varnik::autograd;
using varnik::layers::DenseLayer;
using varnik::layers::LayerNormLayer;
using varnik::testing::random_matrix;

namespace {

// out = 2 * x, an op that lists no gradient targets and adds to its input's gradient.
struct UnlistedDoubleOp : Op {
  UnlistedDoubleOp(Tensor* x, Tensor* out) : x(x), out(out) {}
  void forward() override { out->data.map() = 2.0f * x->data.map(); }
  void backward() override { x->grad.map() += 2.0f * out->grad.map(); }
  Tensor* x;
  Tensor* out;
};

// x -> dense -> h; a = h + norm(h) (h feeds two ops); [u = 2a, unlisted];
// tokens of 3 -> dense -> out, read back as rows of 4 tokens.
struct Net {
  explicit Net(bool unlisted) : unlisted(unlisted) {
    ActiveTapeScope scope(tape);
    x = tape.push_tensor(random_matrix(4, 6, 1u), true);
    h = first.forward(x);
    n = norm.forward(h);
    a = varnik::layers::add(*h, *n);
    u = a;
    if (unlisted) {
      u = tape.alloc_like(*a, true);
      tape.run_op(std::make_shared<UnlistedDoubleOp>(a, u));
    }
    tokens = varnik::layers::reshape(*u, -1, 3);
    y = second.forward(tokens);
    out = varnik::layers::reshape(*y, 4, -1);
  }
  std::vector<Tensor*> intermediates() const {
    std::vector<Tensor*> all = {x, h, n, a, tokens, y, out};
    if (unlisted) all.push_back(u);
    return all;
  }
  std::vector<Tensor*> everything() {
    std::vector<Tensor*> all = intermediates();
    for (DenseLayer* layer : {&first, &second}) {
      for (Tensor* p : layer->parameters()) all.push_back(p);
    }
    for (Tensor* p : norm.parameters()) all.push_back(p);
    return all;
  }
  std::vector<Matrix> gradients() {
    std::vector<Matrix> all;
    for (Tensor* t : everything()) all.push_back(t->grad);
    return all;
  }
  void clear_parameter_gradients() {
    for (Tensor* t : everything()) {
      if (!tape.owns(t)) t->grad.set_zero();
    }
  }

  bool unlisted;
  Tape tape;
  DenseLayer first{6, 6, 2u};
  LayerNormLayer norm{3};
  DenseLayer second{3, 2, 3u};
  Tensor *x, *h, *n, *a, *u, *tokens, *y, *out;
};

void expect_same(const std::vector<Matrix>& actual, const std::vector<Matrix>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    ASSERT_TRUE(actual[i].same_shape(expected[i])) << "tensor " << i;
    for (int64_t k = 0; k < actual[i].size(); ++k) {
      EXPECT_EQ(actual[i].data()[k], expected[i].data()[k]) << "tensor " << i << ", element " << k;
    }
  }
}

// Stale values in every arena gradient, as a replay finds them: any of them that
// leaked into a result would show as NaN.
void poison(Net& net) {
  for (Tensor* t : net.intermediates()) t->grad.map().setConstant(std::numeric_limits<float>::quiet_NaN());
}

}  // namespace

TEST(TapeGradientPlan, ReplayedBackwardMatchesBackwardFromZeros) {
  for (bool unlisted : {false, true}) {
    SCOPED_TRACE(unlisted ? "an unlisted op after the residual" : "listed ops only");
    Net net(unlisted);
    const Matrix seed = random_matrix(4, 4, 9u);
    // Reference: the tensors as handed out (zeroed), one backward, then a second.
    net.out->grad = seed;
    net.tape.backward();
    const std::vector<Matrix> once = net.gradients();
    net.tape.backward();
    const std::vector<Matrix> twice = net.gradients();

    for (int step = 0; step < 2; ++step) {
      poison(net);
      net.clear_parameter_gradients();
      net.tape.zero_grad();
      // The first contribution to these comes from a listed op: x, h, n and a only
      // when no unlisted op was recorded after them; never the output, which no op
      // writes, nor the parameters, which are not the tape's.
      const std::vector<Tensor*> left = {net.x, net.h, net.n, net.a};
      for (Tensor* t : left) EXPECT_EQ(t->grad_unwritten, !unlisted);
      EXPECT_TRUE(net.tokens->grad_unwritten);
      EXPECT_TRUE(net.y->grad_unwritten);
      EXPECT_FALSE(net.out->grad_unwritten);
      EXPECT_FALSE(net.u->grad_unwritten && unlisted);
      EXPECT_EQ(net.out->grad.map().cwiseAbs().sum(), 0.0f);
      net.out->grad = seed;
      net.tape.replay_forward();
      net.tape.replay_backward();
      for (Tensor* t : net.everything()) EXPECT_FALSE(t->grad_unwritten);
      expect_same(net.gradients(), once);
    }
    // A second backward without zero_grad adds, as from zeroed gradients.
    net.tape.backward();
    expect_same(net.gradients(), twice);
  }
}

// A backward that throws leaves no gradient unwritten: those it did not reach are zero.
TEST(TapeGradientPlan, FailedBackwardZeroesWhatItLeftUnwritten) {
  Net net(false);
  const Matrix seed = random_matrix(4, 4, 9u);
  poison(net);
  net.tape.zero_grad();
  net.out->grad = seed;
  Tensor* weight = net.second.parameters()[0];
  weight->grad = Matrix::zeros(1, 1);
  EXPECT_THROW(net.tape.replay_backward(), std::invalid_argument);
  for (Tensor* t : net.everything()) EXPECT_FALSE(t->grad_unwritten);
  // The reshape back to tokens of 3 ran: y holds the seed read as tokens.
  EXPECT_EQ(Matrix(net.y->grad).map().reshaped<Eigen::RowMajor>(), seed.map().reshaped<Eigen::RowMajor>());
  for (Tensor* t : {net.x, net.h, net.n, net.a, net.tokens}) {
    EXPECT_EQ(t->grad.map().cwiseAbs().sum(), 0.0f);
  }
}
