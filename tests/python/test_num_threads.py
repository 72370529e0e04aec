"""set_num_threads / get_num_threads: the count of threads the engine's convolutions
and large products use, process-wide or for one calling thread.

The checks count the worker threads that the work leaves behind (the pool starts
count - 1 workers when work first asks for them and keeps them), each in a fresh
interpreter, so the first work of each case decides how many there are.
"""

import os

import pytest

import ostrel_core as oc

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads through /proc")


@pytest.fixture
def child(run_isolated, monkeypatch):
    """Runs code in a fresh interpreter without OMP_NUM_THREADS; returns its last line."""

    def run(code, omp_num_threads=None, one_cpu=False):
        monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
        if omp_num_threads is not None:
            monkeypatch.setenv("OMP_NUM_THREADS", omp_num_threads)
        prefix = "import os\n"
        if one_cpu:
            prefix += "os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})\n"
        result = run_isolated(prefix + code)
        assert result.returncode == 0, result.stderr
        return result.stdout.strip().splitlines()[-1]

    return run


@pytest.mark.parametrize(
    "omp_num_threads, one_cpu, expected",
    [(None, False, len(os.sched_getaffinity(0))), (None, True, 1), ("3", False, 3)],
)
def test_default_is_the_cores_available_or_omp_num_threads(child, omp_num_threads, one_cpu, expected):
    code = "import ostrel_core as oc\nprint(oc.get_num_threads())\n"
    assert child(code, omp_num_threads, one_cpu) == str(expected)


@pytest.mark.parametrize("bad", [0, -1, 257])
def test_out_of_range_counts_are_refused_and_change_nothing(bad):
    before = oc.get_num_threads()
    with pytest.raises(ValueError, match=rf"^set_num_threads: num_threads must be in \[1, 256\], got {bad}$"):
        oc.set_num_threads(bad)
    with pytest.raises(ValueError):
        oc.set_num_threads(bad, this_thread=True)
    assert oc.get_num_threads() == before
    with pytest.raises(TypeError):
        oc.set_num_threads(2**40)


WORKERS = """
import sys
sys.path.insert(0, TESTS)
import numpy as np
import ostrel_core as oc
from parked import on_thread as on_new_thread

def tasks():
    return len(os.listdir("/proc/self/task"))

class Net(oc.Module):
    def __init__(self, layer):
        super().__init__()
        self.layer = self.register_module("layer", layer)
    def forward(self, x):
        return self.layer(x)

def workers_left_by(layer, columns):
    # Threads the work started, besides the calling thread.
    before = tasks()
    Net(layer).predict(np.ones((256, columns), np.float32))
    return tasks() - before

""".replace("TESTS", repr(os.path.dirname(os.path.abspath(__file__))))

LAYERS = {
    # Large enough to pay for several threads: a small convolution stays on one.
    "conv": "oc.Conv2dLayer(1, 16, 28, 28, 5), 784",
    "dense": "oc.DenseLayer(512, 512), 512",
}


@pytest.mark.parametrize("layer", LAYERS)
@pytest.mark.parametrize(
    "setting, expected",
    [
        # process-wide, work on the thread that set it
        ("oc.set_num_threads(1); print(workers_left_by({layer}))", "0"),
        ("oc.set_num_threads(3); print(workers_left_by({layer}))", "2"),
        # process-wide, set on the main thread, work on another thread
        ("oc.set_num_threads(1); print(on_new_thread(lambda: workers_left_by({layer})))", "0"),
        ("oc.set_num_threads(3); print(on_new_thread(lambda: workers_left_by({layer})))", "2"),
        # a thread's own count wins there, and only there
        (
            "oc.set_num_threads(3)\n"
            "def own():\n"
            "    oc.set_num_threads(1, this_thread=True)\n"
            "    return oc.get_num_threads(), workers_left_by({layer})\n"
            "here = workers_left_by({layer})\n"
            "print(on_new_thread(own), oc.get_num_threads(), here)",
            "(1, 0) 3 2",
        ),
        (
            "oc.set_num_threads(1)\n"
            "def own():\n"
            "    oc.set_num_threads(3, this_thread=True)\n"
            "    return oc.get_num_threads(), workers_left_by({layer})\n"
            "here = workers_left_by({layer})\n"
            "print(on_new_thread(own), on_new_thread(oc.get_num_threads), here)",
            "(3, 2) 1 0",
        ),
    ],
)
def test_work_uses_the_count_in_force_on_its_thread(child, layer, setting, expected):
    assert child(WORKERS + setting.format(layer=LAYERS[layer]) + "\n") == expected


def test_the_pthread_openblas_stays_on_the_calling_thread(child):
    # scipy-openblas32's pool ignores OpenMP: one thread from the module's load
    # on, and back to one before a product after something else (threadpoolctl,
    # say) raised it.
    code = WORKERS + (
        "import ctypes, re\n"
        "found = re.search(r'\\S*/libscipy_openblas\\.so', open('/proc/self/maps').read())\n"
        "if found is None:\n"
        "    raise SystemExit(print('not linked'))\n"
        "blas = ctypes.CDLL(found.group(0))\n"
        "at_load = blas.scipy_openblas_get_num_threads()\n"
        "blas.scipy_openblas_set_num_threads(3)\n"
        "oc.set_num_threads(1)\n"
        "workers_left_by(oc.DenseLayer(512, 512), 512)\n"
        "print(at_load, blas.scipy_openblas_get_num_threads())\n"
    )
    out = child(code, omp_num_threads="3")
    if out == "not linked":
        pytest.skip("the module links another BLAS")
    assert out == "1 1"


def test_the_threads_openmp_setting_is_left_as_it_was(child):
    # Other libraries on the same OpenMP runtime read the calling thread's setting,
    # which the engine lowers to one around its BLAS calls.
    code = WORKERS + (
        "import ctypes, re\n"
        "runtime = re.search(r'\\S*/lib(?:g|i5)?omp[^/\\s]*\\.so[^/\\s]*', open('/proc/self/maps').read())\n"
        "omp = ctypes.CDLL(runtime.group(0))\n"
        "oc.set_num_threads(1)\n"
        "workers_left_by(oc.DenseLayer(512, 512), 512)\n"
        "workers_left_by(oc.Conv2dLayer(1, 4, 8, 8, 3), 64)\n"
        "print(omp.omp_get_max_threads())\n"
    )
    assert child(code, omp_num_threads="3") == "3"


def test_a_forked_child_starts_its_own_workers_and_computes_the_same_bits(child):
    # The child has none of the parent's worker threads: it must start its own
    # rather than count on the parent's, and its results must not change.
    code = WORKERS + (
        "oc.set_num_threads(2)\n"
        "x = np.random.default_rng(0).random((256, 512), np.float32)\n"
        "net = Net(oc.DenseLayer(512, 512))\n"
        "before = net.predict(x)\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    same = np.array_equal(net.predict(x), before) and np.array_equal(net.predict(x), before)\n"
        "    os._exit(10 * tasks() + same)\n"
        "_, status = os.waitpid(pid, 0)\n"
        "print(os.waitstatus_to_exitcode(status))\n"
    )
    # Two threads in the child (itself and one new worker), equal results.
    assert child(code) == "21"
