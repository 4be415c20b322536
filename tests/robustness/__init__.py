"""Every function under stress: hostile objects, failed allocations, leaks, threads and signals."""
