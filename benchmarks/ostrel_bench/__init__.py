"""The training benchmark of ostrel_core beside the tools a user would otherwise pick.

workloads: what is trained; data: the data and starting weights; systems: one
module per system compared; numpy_net: the hand-written NumPy reference network;
timing: how a run is clocked; report: the printed table; cli: the command line
(run through benchmarks/bench.py).
"""
