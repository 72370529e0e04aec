#include "bindings/Registration.h"

namespace varnik::bindings {

void bind_dataloader(py::module_& m) { (void)m; }

}  // namespace varnik::bindings
