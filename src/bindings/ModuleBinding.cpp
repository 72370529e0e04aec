#include "bindings/Registration.h"

namespace varnik::bindings {

void bind_module(py::module_& m) { (void)m; }

}  // namespace varnik::bindings
