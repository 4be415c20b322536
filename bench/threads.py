"""Parts fused per second by several threads at once, each on parts of its own.

Each thread builds its own inputs (on a free-threaded build an object's reference
count is cheapest for the thread that made it), then calls fuse on them in a loop
until the round ends; every thread count runs once per round, the counts in turn,
and each figure is the median over the rounds of that count's parts per second.
The plain-Python fuse (bench/pure_fusion.py) runs alike, in the same rounds: how far
the interpreter and the machine let threads scale at all.
"""

import os
import statistics
import sys
import threading
import time

import dorla.fusion as fusion

import pure_fusion
from workloads import inspection_results

THREAD_COUNTS = (1, 2, 4, 8)
ROIS = 20


def gil_enabled() -> bool:
    """True unless this is a free-threaded build running without the GIL."""
    return getattr(sys, "_is_gil_enabled", lambda: True)()


def parts_per_second(fuse, threads: int, seconds: float) -> float:
    """Parts fused per second by `threads` threads calling `fuse` together, over one round."""
    start, stop = threading.Barrier(threads + 1), threading.Event()
    done = [0] * threads

    def work(index: int) -> None:
        items = inspection_results(ROIS, seed=index + 1)
        fuse(items)
        start.wait()
        count = 0
        while not stop.is_set():
            for _ in range(50):
                fuse(items)
            count += 50
        done[index] = count

    workers = [threading.Thread(target=work, args=(index,)) for index in range(threads)]
    for worker in workers:
        worker.start()
    start.wait()
    began = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for worker in workers:
        worker.join()
    return sum(done) / (time.perf_counter() - began)


def scaling(rounds: int, seconds: float) -> dict[int, tuple[float, float]]:
    """The median parts per second of each thread count: (extension, plain Python)."""
    sides = (fusion.fuse, pure_fusion.fuse)
    samples = {threads: ([], []) for threads in THREAD_COUNTS}
    for r in range(rounds):
        counts = THREAD_COUNTS if r % 2 == 0 else THREAD_COUNTS[::-1]
        for threads in counts:
            for side, fuse in enumerate(sides):
                samples[threads][side].append(parts_per_second(fuse, threads, seconds))
    return {threads: (statistics.median(ext), statistics.median(py)) for threads, (ext, py) in samples.items()}


def cores() -> int:
    return len(os.sched_getaffinity(0))
