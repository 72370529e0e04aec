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
    "ostrel1": "ostrel_core 1 thread",
    "torch": "pytorch eager",
    "compile": "torch.compile",
    "sklearn": "scikit-learn",
    "numpy": "numpy loop",
    "gemm": "gemm floor",
}
# Run unless --systems says otherwise: all but the engine limited to one thread,
# which is there to check that the thread budget never costs time.
DEFAULT_SYSTEMS = [key for key in SYSTEM_NAMES if key != "ostrel1"]


def system_classes():
    """Every system class, in table order."""
    from .gemm_floor import GemmFloorSystem
    from .numpy_loop import NumpySystem
    from .ostrel import OstrelOneThreadSystem, OstrelSystem
    from .sklearn_mlp import SklearnSystem
    from .torch_eager import TorchCompileSystem, TorchSystem

    return (OstrelSystem, OstrelOneThreadSystem, TorchSystem, TorchCompileSystem, SklearnSystem, NumpySystem, GemmFloorSystem)
