#include "bindings/Registration.h"

namespace varnik::bindings {

void bind_conv_layer(py::module_& m) { (void)m; }

}  // namespace varnik::bindings
