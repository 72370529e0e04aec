"""ostrel_core itself."""

from ..timing import Run, Unavailable, timed, warm_then_timed
from ..workloads import SEED, BatchNorm, Conv, Dense, Dropout, MaxPool, ReLU, Residual, Transformer


class OstrelSystem:
    """ostrel_core: trace_batch plus fast_loop over the rest of the first pass is the
    warm-up; each timed epoch is loader.reset() then fast_loop, whose (sum, count)
    gives the epoch's mean batch loss. fast_fit would add per-epoch parameter
    snapshots and a final restore and reports no loss, so fast_loop is the cleaner clock."""

    name = "ostrel_core"
    required = ("Module", "DataLoader", "JITGraph", "DenseLayer", "ReLULayer", "BatchNorm1dLayer",
                "DropoutLayer", "Conv2dLayer", "MaxPool2dLayer", "add", "Adam", "AdamW", "SGD", "MSELoss", "SoftmaxCrossEntropyLoss")

    def load(self):
        import ostrel_core

        missing = [n for n in self.required if not hasattr(ostrel_core, n)]
        if missing:
            raise Unavailable(f"ostrel_core at {ostrel_core.__file__} lacks {', '.join(missing)}")
        self.oc = ostrel_core
        return f"ostrel_core from {ostrel_core.__file__}"

    def layer(self, kind):
        oc = self.oc
        if isinstance(kind, Dense):
            return oc.DenseLayer(kind.n_in, kind.n_out)
        if isinstance(kind, ReLU):
            return oc.ReLULayer()
        if isinstance(kind, BatchNorm):
            return oc.BatchNorm1dLayer(kind.features)
        if isinstance(kind, Dropout):
            return oc.DropoutLayer(kind.p)
        if isinstance(kind, MaxPool):
            return oc.MaxPool2dLayer(kind.channels, kind.height, kind.width, kind.kernel)
        if isinstance(kind, Residual):
            return self.sequential([self.layer(inner) for inner in kind.layers], residual=True)
        assert isinstance(kind, Conv)
        return oc.Conv2dLayer(kind.c_in, kind.c_out, kind.height, kind.width, kind.kernel, kind.stride, kind.pad)

    def sequential(self, layers, residual=False):
        """A module applying `layers` in order, adding its input to the result when `residual`."""
        add = self.oc.add

        class Sequential(self.oc.Module):
            def __init__(self):
                super().__init__()
                self.stack = [self.register_module(f"layer{i}", layer) for i, layer in enumerate(layers)]

            def forward(self, x):
                y = x
                for layer in self.stack:
                    y = layer(y)
                return add(x, y) if residual else y

        return Sequential()

    def optimizer(self, wl):
        oc = self.oc
        if wl.optimizer == "sgd":
            return oc.SGD(wl.lr, momentum=wl.momentum)
        return oc.AdamW(wl.lr, weight_decay=wl.weight_decay) if wl.weight_decay else oc.Adam(wl.lr)

    def loss(self, wl):
        if wl.loss == "mse":
            return self.oc.MSELoss()
        return self.oc.SoftmaxCrossEntropyLoss(class_indices=wl.loss == "token-ce")

    def build(self, wl, init):
        if wl.is_sequence:
            return self.build_transformer(wl.layers[0], init[0][0])
        model = self.sequential([self.layer(kind) for kind in wl.layers])
        params = model.parameters()
        wanted = [array for arrays in init for array in arrays]
        if len(params) != len(wanted):
            raise RuntimeError(f"model has {len(params)} parameters, expected {len(wanted)}")
        for tensor, array in zip(params, wanted):
            view = tensor.data
            if view.shape != array.shape:
                raise RuntimeError(f"parameter shape {view.shape}, expected {array.shape}")
            view[...] = array
        return model

    def build_transformer(self, kind, weights):
        from ..data import char_transformer_example

        assert isinstance(kind, Transformer)
        example = char_transformer_example()
        model = example.CharTransformer(kind.vocab, kind.length, kind.width, kind.heads, kind.blocks)
        named = model.named_parameters()
        if sorted(named) != sorted(weights):
            raise RuntimeError(f"model tensors {sorted(named)}, expected {sorted(weights)}")
        for name, array in weights.items():
            named[name].data[...] = array
        return model

    def run(self, wl, data, init, epochs):
        oc = self.oc
        oc.set_seed(SEED)
        model = self.build(wl, init)
        if wl.inference:
            def one_pass():
                model.predict(data.x)

            return warm_then_timed(one_pass, epochs)
        loader = oc.DataLoader(data.x, data.y, wl.batch, True, False)
        optimizer = self.optimizer(wl)
        graph = oc.JITGraph(model, optimizer, self.loss(wl))

        def warmup():
            graph.trace_batch(loader)
            graph.fast_loop(loader)

        def train():
            total, count = 0.0, 0
            for _ in range(epochs):
                loader.reset()
                total, count = graph.fast_loop(loader)
            return total / max(count, 1)

        warm, _ = timed(warmup)
        seconds, final = timed(train)
        return Run(warm, seconds / epochs, final)


class OstrelOneThreadSystem(OstrelSystem):
    """ostrel_core with its thread count set to one for the run, whatever the budget:
    beside ostrel_core at the budget it shows what the extra threads gain or cost."""

    name = "ostrel_core 1 thread"

    def run(self, wl, data, init, epochs):
        before = self.oc.get_num_threads()
        self.oc.set_num_threads(1)
        try:
            return super().run(wl, data, init, epochs)
        finally:
            self.oc.set_num_threads(before)
