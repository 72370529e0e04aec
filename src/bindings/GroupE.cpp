/*
 * Holds a registration hook that adds nothing to the module.
 */
#include "bindings/Registration.h"

namespace varnik::bindings {

void register_group_e(py::module_& m) { (void)m; }

}  // namespace varnik::bindings
