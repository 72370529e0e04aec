import importlib.metadata
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import ostrel_core as oc


def test_module_title():
    assert "ostrel" in oc.__doc__ and "C++" in oc.__doc__


@pytest.mark.parametrize("name", ["Tensor", "Layer"])
def test_abstract_classes_have_no_constructor(name):
    with pytest.raises(TypeError, match=": No constructor defined!"):
        getattr(oc, name)()


def test_registered_instances_have_no_attribute_dictionary():
    tape = oc.Tape()
    with pytest.raises(AttributeError):
        tape.anything = 1


@pytest.mark.parametrize("seed", [0, 4294967295, np.uint32(7)])
def test_set_seed_accepts_unsigned_32_bit(seed):
    oc.set_seed(seed)


@pytest.mark.parametrize("seed", [-1, 2**32, 1.5, None, "1"])
def test_set_seed_refuses_everything_else(seed):
    with pytest.raises(TypeError):
        oc.set_seed(seed)


class TestVersion:
    """__version__: the installed distribution's, when that distribution holds the imported file; else the built one."""

    PYPROJECT = Path(__file__).resolve().parents[2] / "pyproject.toml"

    @classmethod
    def source_version(cls):
        return re.search(r'^version = "([^"]+)"$', cls.PYPROJECT.read_text(), re.M).group(1)

    def test_is_the_metadata_version_when_installed_else_the_source_version(self):
        module = Path(oc.__file__)
        try:
            distribution = importlib.metadata.distribution("ostrel_core")
            files = [Path(distribution.locate_file(f)) for f in distribution.files or []]
            installed = any(f.exists() and f.samefile(module) for f in files)
        except importlib.metadata.PackageNotFoundError:
            installed = False
        expected = importlib.metadata.version("ostrel_core") if installed else self.source_version()
        assert oc.__version__ == expected
        # A release's form: dotted numbers, then an optional pre-, post- or dev-release part.
        assert re.fullmatch(r"\d+(\.\d+)+((a|b|rc)\d+)?(\.post\d+)?(\.dev\d+)?", oc.__version__)

    @pytest.mark.parametrize(
        "copy_module, record_lists_module, no_site, expected",
        [
            (True, True, False, "9.9.9"),  # installed: the metadata's version
            (False, True, False, None),  # another copy installed elsewhere: the built version
            (True, False, False, None),  # metadata that does not list this file: the built version
            (False, False, True, None),  # no metadata to be found at all: the built version
        ],
        ids=["installed", "other-copy", "unlisted", "no-metadata"],
    )
    def test_source_of_the_version(self, tmp_path, copy_module, record_lists_module, no_site, expected):
        site = tmp_path / "site"
        site.mkdir()
        module_name = Path(oc.__file__).name
        info = site / "ostrel_core-9.9.9.dist-info"
        info.mkdir()
        (info / "METADATA").write_text("Metadata-Version: 2.1\nName: ostrel_core\nVersion: 9.9.9\n")
        listed = module_name if record_lists_module else "ostrel_core_elsewhere.so"
        (info / "RECORD").write_text(f"{listed},,\nostrel_core-9.9.9.dist-info/METADATA,,\n")
        built = str(Path(oc.__file__).parent)
        if copy_module:
            (site / module_name).symlink_to(oc.__file__)
            # An installed module finds the BLAS package installed beside it.
            blas = importlib.util.find_spec("scipy_openblas32")
            if blas is not None and blas.origin is not None:
                (site / "scipy_openblas32").symlink_to(Path(blas.origin).parent)
        if no_site:
            path = [built]  # and -S: no site-packages either
        elif copy_module:
            path = [str(site)]
        else:
            path = [built, str(site)]
        code = "import ostrel_core as oc; print(oc.__file__); print(oc.__version__)"
        command = [sys.executable, *(["-S"] if no_site else []), "-c", code]
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
        result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        imported, version = result.stdout.splitlines()
        assert Path(imported).parent == Path(path[0])
        assert version == (expected or self.source_version())

    def test_other_missing_attributes_still_raise_attribute_error(self):
        with pytest.raises(AttributeError, match="^module 'ostrel_core' has no attribute 'no_such_name'$"):
            oc.no_such_name  # noqa: B018
        assert not hasattr(oc, "__path__")
