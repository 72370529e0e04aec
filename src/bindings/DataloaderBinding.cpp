#include "bindings/ArgumentErrors.h"
#include "bindings/Conversions.h"
#include "bindings/BindingRegistry.h"
#include "core/DataLoader.h"
#include "core/ExclusiveUse.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <optional>

namespace varnik::bindings {

using autograd::Matrix;
using core::DataLoader;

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
          "\nReset iteration state and reshuffle if enabled.\n");
  explain_argument_errors(cls, "__init__", "DataLoader",
                          {value_rule<Matrix>("X", "a 2-D array with one sample per row"),
                           value_rule<Matrix>("y", "a 2-D array with one target row per sample"),
                           value_rule<uint64_t>("batch_size", "a positive integer (rows per batch)"),
                           value_rule<bool>("shuffle", "True or False"), value_rule<bool>("drop_last", "True or False"),
                           value_rule<std::optional<uint32_t>>("seed", "None or an integer from 0 to 4294967295")});
}

OSTREL_BINDING(Stage::Foundation, 7, bind_dataloader)

}  // namespace varnik::bindings
