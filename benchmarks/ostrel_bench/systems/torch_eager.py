"""PyTorch eager, and the same loop with the model and loss under torch.compile."""

from ..timing import Unavailable, warm_then_timed
from ..workloads import SEED, BatchNorm, Conv, Dense, Dropout, MaxPool, ReLU, Residual, Transformer


class TorchSystem:
    """PyTorch eager on the CPU: one shuffle per epoch (randperm and a gather, as the
    engine's loader does), contiguous batch slices, torch.optim at its defaults but for the workload's
    momentum (SGD) or decoupled weight decay (AdamW)."""

    name = "pytorch eager"

    def load(self):
        import torch

        self.torch = torch
        self.residual_block = residual_block_class(torch.nn)
        return f"torch {torch.__version__}"

    def set_threads(self, threads):
        self.threads = threads
        self.torch.set_num_threads(threads)
        try:
            self.torch.set_num_interop_threads(threads)
        except RuntimeError:  # only settable once, before any inter-op work
            pass

    def build(self, wl, init):
        if wl.is_sequence:
            from .torch_transformer import build_transformer

            return build_transformer(self.torch, wl.layers[0], init[0][0])
        with self.torch.no_grad():
            return self.sequential(wl.layers, iter(init))

    def sequential(self, kinds, arrays_of_layers):
        """nn.Sequential of `kinds`, taking each parameterised layer's starting
        arrays in turn; a Flatten goes before the first dense layer after images."""
        nn = self.torch.nn
        modules, images = [], False
        for kind in kinds:
            if isinstance(kind, Dense) and images:
                modules.append(nn.Flatten())
                images = False
            modules.append(self.module(kind, arrays_of_layers))
            images = images or isinstance(kind, (Conv, MaxPool, Residual))
        return nn.Sequential(*modules)

    def module(self, kind, arrays_of_layers):
        torch, nn = self.torch, self.torch.nn
        if isinstance(kind, Residual):
            return self.residual_block(self.sequential(kind.layers, arrays_of_layers))
        arrays = next(arrays_of_layers)
        if isinstance(kind, Dense):
            layer = nn.Linear(kind.n_in, kind.n_out)
            layer.weight.copy_(torch.from_numpy(arrays[0].T.copy()))
            layer.bias.copy_(torch.from_numpy(arrays[1][0]))
            return layer
        if isinstance(kind, ReLU):
            return nn.ReLU()
        if isinstance(kind, BatchNorm):
            return nn.BatchNorm1d(kind.features, eps=1e-5, momentum=0.1)
        if isinstance(kind, Dropout):
            return nn.Dropout(kind.p)
        if isinstance(kind, MaxPool):
            return nn.MaxPool2d(kind.kernel)
        assert isinstance(kind, Conv)
        k = kind.kernel
        layer = nn.Conv2d(kind.c_in, kind.c_out, k, stride=kind.stride, padding=kind.pad)
        layer.weight.copy_(torch.from_numpy(arrays[0].reshape(kind.c_out, kind.c_in, k, k)))
        layer.bias.copy_(torch.from_numpy(arrays[1][0]))
        return layer

    def run(self, wl, data, init, epochs):
        torch = self.torch
        F = torch.nn.functional
        torch.manual_seed(SEED)
        model = self.build(wl, init)
        model.train()
        x = torch.from_numpy(data.x)
        if wl.image is not None:
            x = x.reshape(-1, *wl.image)
        if wl.loss == "token-ce":
            x = x.long()
            y = torch.from_numpy(data.labels)

            def criterion(logits, ids):  # mean over every token of -log softmax at its label
                return F.cross_entropy(logits.reshape(-1, logits.shape[-1]), ids.reshape(-1))
        elif wl.loss == "ce":
            y = torch.from_numpy(data.labels)
            criterion = F.cross_entropy  # mean over rows of -log softmax at the label
        else:
            y = torch.from_numpy(data.y)
            columns = data.y.shape[1]
            # Sum of squares over columns, mean over rows; F.mse_loss averages over elements.
            criterion = F.mse_loss if columns == 1 else (lambda p, t: F.mse_loss(p, t) * columns)
        if wl.optimizer == "sgd":
            optimizer = torch.optim.SGD(model.parameters(), lr=wl.lr, momentum=wl.momentum)
        elif wl.weight_decay:
            optimizer = torch.optim.AdamW(model.parameters(), lr=wl.lr, weight_decay=wl.weight_decay)
        else:
            optimizer = torch.optim.Adam(model.parameters(), lr=wl.lr)
        if wl.inference:
            return self.infer(model, x, epochs)
        forward = self.prepare(model, criterion)
        generator = torch.Generator().manual_seed(SEED)
        rows, batch = x.shape[0], wl.batch

        def one_epoch():
            order = torch.randperm(rows, generator=generator)
            xe, ye = x[order], y[order]
            total, count = 0.0, 0
            for start in range(0, rows, batch):
                optimizer.zero_grad()
                loss = forward(xe[start:start + batch], ye[start:start + batch])
                loss.backward()
                optimizer.step()
                total += loss.item()
                count += 1
            return total / count

        return warm_then_timed(one_epoch, epochs)

    def prepare(self, model, criterion):
        return lambda xb, yb: criterion(model(xb), yb)

    def infer(self, model, x, epochs):
        model.eval()

        def one_pass():
            with self.torch.no_grad():
                model(x)

        return warm_then_timed(one_pass, epochs)


class TorchCompileSystem(TorchSystem):
    """torch.compile of the model and the loss (default mode); the optimizer steps eagerly.
    Compilation, including the recompile for a short last batch, falls in the warm-up epoch."""

    name = "torch.compile"

    def infer(self, model, x, epochs):
        raise Unavailable("training only")

    def prepare(self, model, criterion):
        # Every run compiles afresh: without the reset, runs would pile up guards on one
        # code object until dynamo's cache limit silently sends them back to eager.
        self.torch._dynamo.reset()
        # Compile workers would otherwise take every core, whatever the thread budget.
        self.torch._inductor.config.compile_threads = self.threads
        return self.torch.compile(lambda xb, yb: criterion(model(xb), yb), dynamic=False)

    def run(self, wl, data, init, epochs):
        try:
            return super().run(wl, data, init, epochs)
        except Unavailable:
            raise
        except Exception as error:  # inductor needs a working C++ toolchain; report, don't stop
            first = str(error).strip().splitlines()[0] if str(error).strip() else ""
            raise Unavailable(f"compile failed: {type(error).__name__}: {first[:100]}") from error



def residual_block_class(nn):
    """nn.Module computing x + inner(x); made once torch is imported."""

    class ResidualBlock(nn.Module):
        def __init__(self, inner):
            super().__init__()
            self.inner = inner

        def forward(self, x):
            return x + self.inner(x)

    return ResidualBlock
