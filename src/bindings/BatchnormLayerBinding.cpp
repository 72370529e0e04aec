#include "bindings/Registration.h"

namespace varnik::bindings {

void bind_batchnorm_layer(py::module_& m) { (void)m; }

}  // namespace varnik::bindings
