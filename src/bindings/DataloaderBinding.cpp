/*
 * Exposes the mini-batch loader to Python as a class that can be iterated, measured with len,
 * reset and pickled. Starting an iteration resets the loader and returns an iterator that pulls
 * one batch per step from that same loader, so the position in the epoch lives in the loader and
 * simultaneous iterators advance it together. Resets and fetches take their own exclusive claim,
 * held for that step only. Pickling flattens the loader into a tuple that the restoring function
 * reads back by index, so both must keep the same order.
 */
#include "bindings/ArgumentErrors.h"
#include "bindings/Conversions.h"
#include "bindings/BindingRegistry.h"
#include "core/DataLoader.h"
#include "core/ExclusiveUse.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace varnik::bindings {

using autograd::Matrix;
using core::DataLoader;

namespace {

// One epoch's batches for Python's iteration, fetched one at a time: the iterator
// holds the next batch, or none when the epoch is over.
class BatchIterator {
 public:
  struct End {};
  using Batch = std::pair<Matrix, Matrix>;

  // Fetches at once because make_iterator tests for the end before its first dereference and does
  // not advance for the first item. So iter(loader) has already asked the loader for its first
  // batch before any next().
  explicit BatchIterator(DataLoader& loader) : loader_(&loader) { fetch(); }
  const Batch& operator*() const { return batch_; }
  BatchIterator& operator++() {
    fetch();
    return *this;
  }
  // With three batches, the constructor fetches the first, two increments fetch the others, and
  // the third increment sets done_, which stops the Python loop.
  bool operator==(End) const { return done_; }

 private:
  void fetch() {
    const core::ExclusiveUse use("DataLoader.__next__", {}, {&loader_->engine_use, "the data loader"});
    // At the end of the epoch batch_ keeps its old contents; make_iterator does not read them, as
    // it tests for the end first.
    done_ = !loader_->has_next();
    if (!done_) loader_->next_batch(batch_.first, batch_.second);
  }

  // Borrowed: keep_alive<0, 1> on __iter__ holds the Python loader for as long as the iterator
  // exists, or this pointer could dangle.
  DataLoader* loader_;
  Batch batch_;
  bool done_ = false;
};

py::tuple loader_state(const DataLoader& loader) {
  const DataLoader::State state = loader.state();
  // Given no base object, the array copies the indices and so outlives the local state.
  const py::array_t<int32_t> indices(static_cast<py::ssize_t>(state.indices.size()), state.indices.data());
  // Wrapped as bytes because a plain std::string would be decoded as UTF-8 into a str.
  const py::object generator = state.generator.empty() ? py::object(py::none()) : py::object(py::bytes(state.generator));
  return py::make_tuple(py::cast(loader.epoch_features()), py::cast(loader.epoch_targets()), loader.batch_size(),
                        loader.shuffles(), loader.drops_last(), indices, state.cursor, generator);
}

std::unique_ptr<DataLoader> restore_loader(const py::tuple& saved) {
  DataLoader::State state;
  // c_style makes the elements contiguous, which the pointer range below relies on.
  const auto indices = saved[5].cast<py::array_t<int32_t, py::array::c_style | py::array::forcecast>>();
  state.indices.assign(indices.data(), indices.data() + indices.size());
  state.cursor = saved[6].cast<uint64_t>();
  if (!saved[7].is_none()) state.generator = saved[7].cast<std::string>();
  return DataLoader::restore(saved[0].cast<Matrix>(), saved[1].cast<Matrix>(), saved[2].cast<uint64_t>(),
                             saved[3].cast<bool>(), saved[4].cast<bool>(), std::move(state));
}

}  // namespace

void bind_dataloader(py::module_& m) {
  // Exclusive holder: JITGraph borrows the loader by reference. X and y arrive as
  // converted copies that the loader takes over.
  py::class_<DataLoader> cls(m, "DataLoader",
                         "\nMini-batch iterator over dense feature and target matrices.\n\n"
                         "Handles zero-copy slicing of the dataset and optional epoch reshuffling.\n");
  cls.def(py::init<Matrix, Matrix, uint64_t, bool, bool, std::optional<uint32_t>>(), py::arg("X"), py::arg("y"),
           py::arg("batch_size"), py::arg("shuffle") = true, py::arg("drop_last") = false, py::kw_only(),
           py::arg("seed") = py::none(),
           "\nBuild a loader from in-memory feature and target matrices.\n\n"
           "Args:\n  X: Feature matrix with samples in rows.\n  y: Target matrix with matching row count.\n"
           "  batch_size: Number of samples per batch.\n"
           "  shuffle: Whether to shuffle rows at the start of each epoch.\n"
           "  drop_last: Whether to drop the final partial batch.\n")
      .def(
          "reset",
          [](DataLoader& self) {
            const core::ExclusiveUse use("DataLoader.reset", {}, {&self.engine_use, "the data loader"});
            self.reset();
          },
          "\nReset iteration state and reshuffle if enabled.\n")
      .def("__len__", &DataLoader::batches_per_epoch, "\nThe number of batches in one epoch.\n")
      .def(
          "__iter__",
          // Typed as object: the stub names the batches' types.
          [](DataLoader& self) -> py::object {
            {
              // The inner block ends this claim before BatchIterator's constructor claims the same
              // loader in fetch.
              const core::ExclusiveUse use("DataLoader.__iter__", {}, {&self.engine_use, "the data loader"});
              self.reset();
            }
            return py::make_iterator(BatchIterator(self), BatchIterator::End{});
          },
          py::keep_alive<0, 1>(),
          "\nIterate over one epoch as (X, y) pairs of new NumPy arrays. Starting an\n"
          "iteration resets the loader, as reset() does (reshuffling if enabled).\n")
      // The copy holds the rows in the current order and stands where the loader
      // stands, its own generator included: it yields the batches the original would.
      .def(py::pickle(&loader_state, &restore_loader));
  // Must follow the definition of __init__, whose docstring supplies the signature. Each rule
  // repeats the name and C++ type of a constructor argument, so change them together: -1 fails the
  // uint64_t converter and is reported against batch_size, while 0 converts and reaches the
  // constructor.
  explain_argument_errors(cls, "__init__", "DataLoader",
                          {value_rule<Matrix>("X", "a 2-D array with one sample per row"),
                           value_rule<Matrix>("y", "a 2-D array with one target row per sample"),
                           value_rule<uint64_t>("batch_size", "a positive integer (rows per batch)"),
                           value_rule<bool>("shuffle", "True or False"), value_rule<bool>("drop_last", "True or False"),
                           value_rule<std::optional<uint32_t>>("seed", "None or an integer from 0 to 4294967295")});
}

// Foundation runs before Training, so the class is registered by the time JITGraph, which borrows
// a loader, is bound.
OSTREL_BINDING(Stage::Foundation, 7, bind_dataloader)

}  // namespace varnik::bindings
