"""A model for tests: its registered layers applied one after another."""

import ostrel_core as oc


class Seq(oc.Module):
    """Runs its layers one after another."""

    def __init__(self, *layers):
        super().__init__()
        self.layers = [self.register_module(f"l{i}", layer) for i, layer in enumerate(layers)]

    def forward(self, x):
        for layer in self.layers:
            x = layer(x)
        return x
