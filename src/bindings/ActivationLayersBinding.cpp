#include "bindings/Registration.h"

namespace varnik::bindings {

void bind_activation_layers(py::module_& m) { (void)m; }

}  // namespace varnik::bindings
