#!/usr/bin/env python3
"""Training speed of ostrel_core beside the tools a user would otherwise pick.

Every workload is trained in every available system with the same architecture,
data, batch size, optimizer, learning rate, epoch count and initial weights
(scikit-learn draws its own), and one table reports seconds per epoch,
microseconds per step, the final training loss and each system's time relative
to ostrel_core from the same run.

    python3 benchmarks/bench.py [--workloads A,B] [--repeats 3] [--threads 1] [--quick]

Run it with PYTHONPATH=build/dev to measure a development build of ostrel_core.
The code lives in the ostrel_bench package beside this file.
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from ostrel_bench.cli import main  # noqa: E402  (the path above makes it importable)

if __name__ == "__main__":
    sys.exit(main())
