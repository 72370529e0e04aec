"""The systems compared, one module each.

Each system class has a `name` (its row label), `load()` (import its library and
return a version note, or raise Unavailable / ImportError), an optional
`set_threads(n)`, and `run(wl, data, init, epochs)`, which trains one fresh model
for an untimed-in-the-table warm-up epoch (reported on its own) and then `epochs`
timed epochs, and returns a Run.
"""

# Command-line key -> row label, in table order. The modules are imported only by
# system_classes(), once the thread budget is in the environment.
SYSTEM_NAMES = {
    "ostrel": "ostrel_core",
    "torch": "pytorch eager",
    "compile": "torch.compile",
    "sklearn": "scikit-learn",
    "numpy": "numpy loop",
    "gemm": "gemm floor",
}


def system_classes():
    """Every system class, in table order."""
    from .gemm_floor import GemmFloorSystem
    from .numpy_loop import NumpySystem
    from .ostrel import OstrelSystem
    from .sklearn_mlp import SklearnSystem
    from .torch_eager import TorchCompileSystem, TorchSystem

    return (OstrelSystem, TorchSystem, TorchCompileSystem, SklearnSystem, NumpySystem, GemmFloorSystem)
