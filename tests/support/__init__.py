"""What the tests share, none of it a test: the declared interface (declared), the
stand-ins they hand the module (stand_ins), the pure-Python models of the bodies
(model_*), the child-process and allocation-failure helpers (subproc, nomemory), the
kernels' standalone driver (kernel_driver), the program that restarts an interpreter
(restart_host.c), the calibration tool's lots (lot_files), the mypy run (typecheck)
and where the source tree's parts are (tree)."""
