/*
 * Binds the layer classes in one fixed order by calling each binder in turn.
 */
#include "bindings/Registration.h"

namespace varnik::bindings {

void register_layers(py::module_& m) {
  bind_dense_layer(m);
  bind_activation_layers(m);
  bind_batchnorm_layer(m);
  bind_conv_layer(m);
  bind_pooling_layers(m);
  bind_channel_layers(m);
  bind_sequential(m);
}

}  // namespace varnik::bindings
