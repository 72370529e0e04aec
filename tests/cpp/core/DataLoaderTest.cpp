/*
 * Runs a DataLoader over small matrices whose values encode the row number, so that the batches
 * show which sample was served and whether its features and target stayed together. A helper
 * empties the loader through has_next and next_batch, and the tests compare the resulting order
 * with a fixed list, a second shuffle implementation or another loader. Tests that check the
 * shared generator seed or copy it before building a loader, because construction already shuffles
 * for the first epoch.
 */
#include "autograd/Random.h"
#include "core/DataLoader.h"

#include "EngineThreadsSupport.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace varnik::core;
using varnik::autograd::Matrix;

namespace {

// Sample r has features [r, 100 + r] and target [-r].
struct Dataset {
  Matrix X;
  Matrix y;
  explicit Dataset(int64_t n) : X(n, 2), y(n, 1) {
    for (int64_t r = 0; r < n; ++r) {
      X(r, 0) = static_cast<float>(r);
      X(r, 1) = static_cast<float>(100 + r);
      y(r, 0) = static_cast<float>(-r);
    }
  }
};

struct Epoch {
  std::vector<int64_t> batch_rows;
  std::vector<int64_t> samples;  // sample number of each row, in the order served
};

// Drains the loader, checking that every feature row stays paired with its target.
Epoch drain(DataLoader& loader) {
  Epoch epoch;
  // One pair of matrices serves the whole pass, so next_batch has to reshape them itself,
  // including for a short last batch.
  Matrix features, targets;
  while (loader.has_next()) {
    loader.next_batch(features, targets);
    epoch.batch_rows.push_back(features.rows());
    EXPECT_EQ(targets.rows(), features.rows());
    for (int64_t r = 0; r < features.rows(); ++r) {
      const auto sample = static_cast<int64_t>(features(r, 0));
      EXPECT_EQ(features(r, 1), static_cast<float>(100 + sample));
      EXPECT_EQ(targets(r, 0), static_cast<float>(-sample));
      epoch.samples.push_back(sample);
    }
  }
  return epoch;
}

// The forward Fisher-Yates shuffle with rejection draws, written out independently.
void shuffle_like_the_loader(std::vector<int32_t>& indices, std::mt19937& generator) {
  const std::size_t n = indices.size();
  // The bound is i + 1 < n because n is unsigned and n - 1 would wrap around for an empty vector.
  // The last position has no partner and takes no draw.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const uint64_t k = n - 1 - i;
    // Smallest number of bits whose range covers k. With n = 13 and i = 0, k is 12 and bits
    // becomes 4, so draws fall in 0..15.
    int bits = 0;
    while ((uint64_t{1} << bits) <= k) ++bits;
    uint64_t j = 0;
    do {
      // Keeps the low bits of the draw. For k = 12 the values 13 to 15 are drawn again, which
      // keeps the offsets equally likely but makes the number of generator calls depend on the
      // values.
      j = generator() % (uint64_t{1} << bits);
    } while (j > k);
    if (j != 0) std::swap(indices[i], indices[i + j]);
  }
}

// A layout and the batch sizes it should give. Ten rows in batches of 4 leave two rows over, which
// form a third batch or are withheld under drop_last.
struct CountCase {
  int64_t rows;
  uint64_t batch_size;
  bool drop_last;
  std::vector<int64_t> batches;
};

class BatchCounts : public testing::TestWithParam<CountCase> {};

INSTANTIATE_TEST_SUITE_P(DataLoader, BatchCounts,
                         testing::Values(CountCase{10, 4, false, {4, 4, 2}}, CountCase{10, 4, true, {4, 4}},
                                         CountCase{10, 5, true, {5, 5}}, CountCase{3, 8, false, {3}},
                                         CountCase{3, 8, true, {}}, CountCase{0, 2, false, {}},
                                         CountCase{0, 2, true, {}}, CountCase{1, 1, false, {1}}));

}  // namespace

TEST_P(BatchCounts, OnlyTheLastBatchIsShortAndDropLastWithholdsIt) {
  const CountCase& c = GetParam();
  Dataset data(c.rows);
  for (bool shuffle : {false, true}) {
    DataLoader loader(data.X, data.y, c.batch_size, shuffle, c.drop_last);
    EXPECT_EQ(drain(loader).batch_rows, c.batches) << "shuffle " << shuffle;
    loader.reset();
    EXPECT_EQ(drain(loader).batch_rows, c.batches) << "after reset, shuffle " << shuffle;
  }
}

TEST(DataLoader, WithoutShuffleServesRowsInOrderFromItsOwnCopy) {
  Dataset data(7);
  DataLoader loader(data.X, data.y, 3, false, false);
  // Changed after construction: a loader that read the caller's matrix would serve 42 as the first
  // sample.
  data.X(0, 0) = 42.0f;
  std::vector<int64_t> in_order(7);
  std::iota(in_order.begin(), in_order.end(), 0);
  for (int epoch = 0; epoch < 2; ++epoch) {
    EXPECT_EQ(drain(loader).samples, in_order);
    loader.reset();
  }
  EXPECT_EQ(loader.rows(), 7);
  EXPECT_EQ(loader.feature_cols(), 2);
  EXPECT_EQ(loader.target_cols(), 1);
}

TEST(DataLoader, ShuffleFollowsTheSharedGeneratorDrawByDraw) {
  const uint32_t seed = 2024;
  const int64_t n = 13;
  Dataset data(n);
  varnik::autograd::set_seed(seed);
  DataLoader loader(data.X, data.y, 4, true, false);

  std::mt19937 generator(seed);
  std::vector<int32_t> indices(n);
  // Filled once, outside the loop: each epoch shuffles the order the previous one left, so
  // starting again from 0..12 would go wrong at the second epoch.
  std::iota(indices.begin(), indices.end(), 0);
  for (int epoch = 0; epoch < 3; ++epoch) {
    if (epoch > 0) loader.reset();
    shuffle_like_the_loader(indices, generator);
    // Sample i is served at position indices[i].
    const Epoch served = drain(loader);
    ASSERT_EQ(served.samples.size(), static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i) EXPECT_EQ(served.samples[indices[i]], i) << "epoch " << epoch << " sample " << i;
  }
  // Extra draws after the last shuffle would not show in the orders served, but they would leave
  // the two generators in different states.
  EXPECT_TRUE(varnik::autograd::shared_generator() == generator) << "the loader drew a different number of values";
}

TEST(DataLoader, FewerThanTwoRowsDrawNothing) {
  varnik::autograd::set_seed(5);
  const std::mt19937 before = varnik::autograd::shared_generator();
  for (int64_t n : {0, 1}) {
    Dataset data(n);
    DataLoader loader(data.X, data.y, 2, true, false);
    loader.reset();
    EXPECT_EQ(drain(loader).samples.size(), static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(varnik::autograd::shared_generator() == before);
}

TEST(DataLoader, ReusesTheCallersStorageWhileTheShapeHolds) {
  Dataset data(10);
  DataLoader loader(data.X, data.y, 4, false, false);
  // Already in the shape of a full batch, so two calls can fill them in place. The third finds
  // rows 8 and 9 left, shrinks both outputs and puts sample 9 in the second row.
  Matrix features(4, 2), targets(4, 1);
  const float* storage = features.data();
  loader.next_batch(features, targets);
  EXPECT_EQ(features.data(), storage);
  loader.next_batch(features, targets);
  EXPECT_EQ(features.data(), storage);
  loader.next_batch(features, targets);
  EXPECT_TRUE(features.has_shape(2, 2));
  EXPECT_TRUE(targets.has_shape(2, 1));
  EXPECT_EQ(features(1, 0), 9.0f);
}

TEST(DataLoader, ExhaustedLoaderLeavesTheOutputsUntouchedUntilReset) {
  Dataset data(3);
  DataLoader loader(data.X, data.y, 2, false, true);
  Matrix features, targets;
  loader.next_batch(features, targets);
  ASSERT_FALSE(loader.has_next());
  // No feature in the data is negative, so a call that refilled the matrix would overwrite this
  // mark even if the storage stayed the same.
  features(0, 0) = -7.0f;
  const float* storage = features.data();
  loader.next_batch(features, targets);
  EXPECT_EQ(features.data(), storage);
  EXPECT_TRUE(features.has_shape(2, 2));
  EXPECT_EQ(features(0, 0), -7.0f);
  loader.reset();
  loader.next_batch(features, targets);
  EXPECT_EQ(features(0, 0), 0.0f);
}

TEST(DataLoader, RefusesMismatchedRowsAndZeroBatchSize) {
  try {
    // The two refusals differ in type: std::invalid_argument is not a std::runtime_error, so
    // throwing it here would escape the catch and fail the test.
    DataLoader(Matrix(3, 2), Matrix(4, 1), 2, true, false);
    FAIL() << "mismatched row counts were accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Features and Targets must have same row count.");
  }
  EXPECT_THROW(DataLoader(Matrix(3, 2), Matrix(3, 1), 0, false, false), std::invalid_argument);
}

TEST(DataLoader, RefusesMoreRowsThanItsIndicesCanAddress) {
  // Zero columns: the matrices hold no elements, only the row count is large.
  const int64_t rows = int64_t{1} << 31;
  EXPECT_THROW(DataLoader(Matrix(rows, 0), Matrix(rows, 0), 1, true, false), std::invalid_argument);
}

TEST(DataLoader, StateCarriesOrderPositionAndOwnGenerator) {
  Dataset data(11);
  DataLoader original(data.X, data.y, 3, true, false, 7);
  // Reset and one batch of three leave eight of eleven rows to serve, so the state to carry over
  // is not that of a newly built loader.
  original.reset();
  Matrix features, targets;
  original.next_batch(features, targets);

  // Another loader over the same data, elsewhere in its own sequence, and one
  // rebuilt from the rows as they stand.
  DataLoader moved(data.X, data.y, 3, true, false, 7);
  moved.set_state(original.state());
  // The epoch matrices hold the rows in served order, so restore must not apply the saved order to
  // them a second time.
  const auto rebuilt = DataLoader::restore(original.epoch_features(), original.epoch_targets(), 3, true, false, original.state());
  const Epoch rest = drain(original);
  EXPECT_EQ(rest.samples.size(), 8u);
  EXPECT_EQ(drain(moved).samples, rest.samples);
  EXPECT_EQ(drain(*rebuilt).samples, rest.samples);
  for (int epoch = 0; epoch < 2; ++epoch) {
    original.reset();
    moved.reset();
    rebuilt->reset();
    const Epoch next = drain(original);
    EXPECT_EQ(drain(moved).samples, next.samples) << "epoch " << epoch;
    EXPECT_EQ(drain(*rebuilt).samples, next.samples) << "epoch " << epoch;
  }
}

TEST(DataLoader, RefusedStateChangesNothing) {
  Dataset data(6);
  DataLoader seeded(data.X, data.y, 4, true, false, 3);
  DataLoader twin(data.X, data.y, 4, true, false, 3);
  // Each bad state is a valid one with a single change: a repeated index, a cursor beyond the six
  // rows, an empty generator for a loader that owns one, and text that does not parse.
  DataLoader::State bad_order = seeded.state();
  bad_order.indices[0] = bad_order.indices[1];
  DataLoader::State past_end = seeded.state();
  past_end.cursor = 7;
  DataLoader::State no_generator = seeded.state();
  no_generator.generator.clear();
  DataLoader::State unreadable = seeded.state();
  unreadable.generator = "not a state";
  for (const DataLoader::State& state : {bad_order, past_end, no_generator, unreadable}) {
    EXPECT_THROW(seeded.set_state(state), std::invalid_argument);
  }
  DataLoader unshuffled(data.X, data.y, 4, false, false);
  DataLoader::State reordered = unshuffled.state();
  // Still a valid permutation, but a loader without shuffle serves rows in their given order and
  // refuses another.
  std::swap(reordered.indices[0], reordered.indices[1]);
  EXPECT_THROW(unshuffled.set_state(reordered), std::invalid_argument);

  // The twin never saw a refused state, so equal orders after reset show that neither the index
  // order nor the generator was disturbed.
  seeded.reset();
  twin.reset();
  EXPECT_EQ(drain(seeded).samples, drain(twin).samples);
}

// Batches large enough to be gathered in blocks of rows on the engine threads
// serve the rows the epoch order names at every thread count, and the epoch's
// copies hold them in the order served.
TEST(DataLoader, BatchesGatheredInBlocksAreTheEpochOrdersRows) {
  const int64_t rows = 601, cols = 300;
  Matrix X(rows, cols), y(rows, 1);
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < cols; ++c) X(r, c) = static_cast<float>(r * cols + c);
    y(r, 0) = static_cast<float>(-r);
  }
  for (const int threads : {1, 2, 3}) {
    DataLoader loader(X, y, 256, true, false, 9);
    loader.reset();
    const std::vector<int32_t> indices = loader.state().indices;
    const Matrix epoch_X = loader.epoch_features();
    const Matrix epoch_y = loader.epoch_targets();
    std::vector<Matrix> served;
    varnik::testing::with_engine_threads(threads, [&] {
      while (loader.has_next()) {
        Matrix features, targets;
        loader.next_batch(features, targets);
        served.push_back(features);
        served.push_back(targets);
      }
    });
    // Batches of 256, 256 and 89 rows, each stored as features followed by targets, which is why
    // the loop below advances by two.
    ASSERT_EQ(served.size(), 6u);
    int64_t position = 0;
    for (std::size_t b = 0; b < served.size(); b += 2) {
      for (int64_t r = 0; r < served[b].rows(); ++r, ++position) {
        // The target gives back the sample number, and indices maps a sample to its position, not
        // the other way round.
        const auto sample = static_cast<int64_t>(-served[b + 1](r, 0));
        ASSERT_EQ(indices[sample], position) << threads << " threads";
        for (int64_t c = 0; c < cols; ++c) {
          ASSERT_EQ(served[b](r, c), X(sample, c)) << threads << " threads, position " << position;
          ASSERT_EQ(epoch_X(position, c), X(sample, c)) << "position " << position;
        }
        ASSERT_EQ(epoch_y(position, 0), y(sample, 0)) << "position " << position;
      }
    }
    EXPECT_EQ(position, rows);
  }
}
